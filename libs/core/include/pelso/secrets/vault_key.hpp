#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

namespace pelso {

// The AES-256-GCM key of the credential store.
using VaultKey = std::array<std::uint8_t, 32>;

// Reads the key file, or creates it when it does not exist. Any number of processes may call this at
// once on one directory: the key is written to a temporary file and published under the final name
// without ever replacing an existing key, so every caller returns the same key. Blocks (file system
// calls, and up to about 10 s of 10 ms waits when a publish lock is in use).
VaultKey load_or_create_vault_key(const std::filesystem::path& path);

// Accepts exactly 32 bytes as the key and sets the file at `path` to mode 0600; any other length is
// "credential vault key at {path} has an invalid length".
VaultKey parse_vault_key(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace pelso
