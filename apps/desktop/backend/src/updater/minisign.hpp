#pragma once

// Signatures of update packages: Ed25519 in the minisign format (a public key of two lines, a
// signature of four), checked with libsodium. A package is trusted only when both the signature over
// its bytes and the global signature over its trusted comment verify with the configured key.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::desktop::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    // "ED": the signature covers the BLAKE2b-512 digest of the file; "Ed": the file itself.
    bool prehashed = true;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Both accept the text of the key or signature file, or that text base64-encoded (as the
// configuration and the update manifest carry them). Throw Error(invalid_input) on anything else.
MinisignPublicKey parse_public_key(std::string_view text);
MinisignSignature parse_signature(std::string_view text);

// Checks one file fed to it in pieces.
class MinisignVerifier {
public:
    MinisignVerifier(MinisignPublicKey key, MinisignSignature signature);
    ~MinisignVerifier();
    MinisignVerifier(const MinisignVerifier&) = delete;
    MinisignVerifier& operator=(const MinisignVerifier&) = delete;

    void update(std::string_view bytes);
    // Throws Error(refused) unless the file and the trusted comment verify with the key.
    void verify();

private:
    MinisignPublicKey key_;
    MinisignSignature signature_;
    std::vector<std::uint8_t> state_;  // crypto_generichash_state, opaque
    std::string whole_;                // the file itself, for the legacy form
};

}  // namespace pelso::desktop::updater
