#pragma once

// The cipher layout of stored secrets: AES-256-GCM under the vault key, a 12-byte nonce per write, the
// secret's name as associated data (so a ciphertext moved to another name no longer opens), and the
// 16-byte tag appended to the ciphertext. No version byte or other framing.

#include "pelso/secrets/vault_key.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelso {

inline constexpr std::size_t SECRET_NONCE_LENGTH = 12;
inline constexpr std::size_t SECRET_TAG_LENGTH = 16;

// The ciphertext of `secret` followed by the tag. Errors: "credential vault key is invalid",
// "could not encrypt credential".
std::vector<std::uint8_t> encrypt_secret(const VaultKey& key, std::span<const std::uint8_t, SECRET_NONCE_LENGTH> nonce,
                                         std::string_view name, std::string_view secret);

// The secret text. Errors: "stored credential nonce has an invalid length", "credential vault key is
// invalid", "stored credential could not be decrypted", and "stored credential is not valid UTF-8" over
// the UTF-8 error.
std::string decrypt_secret(const VaultKey& key, std::span<const std::uint8_t> nonce, std::string_view name,
                           std::vector<std::uint8_t> ciphertext);

}  // namespace pelso
