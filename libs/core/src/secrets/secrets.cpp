/*
 * Encrypts and decrypts credential strings with AES-256-GCM under a vault key and a 12-byte nonce.
 * The credential's name is bound in as additional authenticated data. The output is the ciphertext
 * followed by the tag. Decryption checks the tag and the plaintext's UTF-8, and wipes buffers
 * holding secret bytes on the way.
 */
#include "pelso/secrets/secrets.hpp"

#include "pelso/support/text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace pelso {

namespace {

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Sets up AES-256-GCM with a 12-byte nonce; a refusal of the key or nonce is the key's fault here,
// since both lengths are fixed by the types.
CipherCtx gcm_context(const VaultKey& key, const std::uint8_t* nonce, bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw Error("credential vault key is invalid");
    // Both init functions share one signature, so a single pointer serves either direction.
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    // The cipher is chosen first and the IV length set second; only then are the key and nonce
    // supplied, since the nonce length must be known before the nonce is taken.
    if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(SECRET_NONCE_LENGTH), nullptr) != 1 ||
        init(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
        throw Error("credential vault key is invalid");
    return ctx;
}

// OpenSSL takes lengths as int, so each length passed to it is checked against INT_MAX first.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::vector<std::uint8_t> encrypt_secret(const VaultKey& key, std::span<const std::uint8_t, SECRET_NONCE_LENGTH> nonce,
                                         std::string_view name, std::string_view secret) {
    auto ctx = gcm_context(key, nonce.data(), true);
    if (!fits_int(name.size()) || !fits_int(secret.size() + SECRET_TAG_LENGTH))
        throw Error("could not encrypt credential");
    // GCM ciphertext is as long as the plaintext, so the buffer is the secret's size plus room for
    // the tag.
    std::vector<std::uint8_t> out(secret.size() + SECRET_TAG_LENGTH);
    int len = 0;
    // A null output buffer makes this update add the name as authenticated data. Decryption
    // succeeds only with the same name.
    if (!name.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                                           static_cast<int>(name.size())) != 1)
        throw Error("could not encrypt credential");
    int written = 0;
    // An empty secret skips the update but still gets a tag covering the name.
    if (!secret.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, reinterpret_cast<const unsigned char*>(secret.data()),
                              static_cast<int>(secret.size())) != 1)
            throw Error("could not encrypt credential");
        written = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) throw Error("could not encrypt credential");
    written += len;
    // The tag is written right after the ciphertext, e.g. a 10-byte secret yields 10 +
    // SECRET_TAG_LENGTH bytes.
    if (static_cast<std::size_t>(written) != secret.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(SECRET_TAG_LENGTH), out.data() + written) !=
            1)
        throw Error("could not encrypt credential");
    return out;
}

std::string decrypt_secret(const VaultKey& key, std::span<const std::uint8_t> nonce, std::string_view name,
                           std::vector<std::uint8_t> ciphertext) {
    // Here the nonce span has no fixed extent, so its length is checked at run time.
    if (nonce.size() != SECRET_NONCE_LENGTH) throw Error("stored credential nonce has an invalid length");
    auto ctx = gcm_context(key, nonce.data(), false);
    if (ciphertext.size() < SECRET_TAG_LENGTH || !fits_int(ciphertext.size()) || !fits_int(name.size()))
        throw Error("stored credential could not be decrypted");
    // The last SECRET_TAG_LENGTH bytes are the tag; the rest is the ciphertext body.
    const std::size_t body = ciphertext.size() - SECRET_TAG_LENGTH;
    std::string plain(body, '\0');
    int len = 0;
    if (!name.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                                           static_cast<int>(name.size())) != 1)
        throw Error("stored credential could not be decrypted");
    int written = 0;
    if (body > 0) {
        if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, ciphertext.data(),
                              static_cast<int>(body)) != 1)
            throw Error("stored credential could not be decrypted");
        written = len;
    }
    // The expected tag must be set before the final call. That call fails if the key, nonce, name
    // or any byte differs, and the partial plaintext is then wiped.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(SECRET_TAG_LENGTH),
                            ciphertext.data() + body) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &len) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw Error("stored credential could not be decrypted");
    }
    // The ciphertext vector is taken by value, so this wipes the function's own copy.
    OPENSSL_cleanse(ciphertext.data(), ciphertext.size());
    // Plaintext that is not valid UTF-8 is wiped before the error is raised.
    if (auto bad = text::utf8_error(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw std::move(*bad).with_context("stored credential is not valid UTF-8");
    }
    return plain;
}

}  // namespace pelso
