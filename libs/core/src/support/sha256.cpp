/*
 * Computes SHA-256 through OpenSSL's EVP interface. The constructor sets up a digest context, add
 * feeds it any number of byte runs in order, and hex finishes it and returns lower-case hex, 64
 * characters for SHA-256. sha256_hex does all three steps for one input. The context lives behind
 * a unique_ptr, so a move only moves the pointer.
 */
#include "pelso/support/sha256.hpp"

#include "pelso/support/error.hpp"

#include <openssl/evp.h>

#include <array>

namespace pelso {

struct Sha256::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1)
        throw Error("SHA-256 is not available");
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::add(std::string_view bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1)
        throw Error("SHA-256 could not read the data");
}

// Each digest byte becomes two digits, high nibble first: 0x3A gives "3a".
std::string Sha256::hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1) throw Error("SHA-256 could not finish");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.add(bytes);
    return digest.hex();
}

}  // namespace pelso
