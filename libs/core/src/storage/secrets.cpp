/*
 * Encrypts named credentials with AES-256-GCM under the vault key and keeps them in the
 * credentials table. encrypt_secret and decrypt_secret feed the credential's name in as
 * authenticated data, so a stored blob opens only under the name it was written for. The blob is
 * the ciphertext followed by the tag. Store::set_secret and Store::set_oauth_secret_if_current
 * draw a fresh random nonce for each write and upsert the nonce and blob by name, and
 * Store::secret reads the pair back and decrypts it.
 */
#include "pelso/storage/secrets.hpp"

#include "pelso/account/account.hpp"
#include "pelso/oauth/tokens.hpp"
#include "pelso/support/random.hpp"
#include "pelso/support/time.hpp"
#include "support/utf8_text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace pelso {

namespace {

// Lets a cipher context be freed on every throw path out of the functions below.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Sets up AES-256-GCM with a 12-byte nonce; a refusal of the key or nonce is the key's fault here,
// since both lengths are fixed by the types.
CipherCtx gcm_context(const VaultKey& key, const std::uint8_t* nonce, bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw Error("credential vault key is invalid");
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    // The nonce length is set between the two init calls because OpenSSL must know it before the
    // nonce itself is supplied.
    if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(SECRET_NONCE_LENGTH), nullptr) != 1 ||
        init(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
        throw Error("credential vault key is invalid");
    return ctx;
}

// OpenSSL's update calls take int lengths, so longer inputs are refused before any cast.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::vector<std::uint8_t> encrypt_secret(const VaultKey& key, std::span<const std::uint8_t, SECRET_NONCE_LENGTH> nonce,
                                         std::string_view name, std::string_view secret) {
    auto ctx = gcm_context(key, nonce.data(), true);
    if (!fits_int(name.size()) || !fits_int(secret.size() + SECRET_TAG_LENGTH))
        throw Error("could not encrypt credential");
    // GCM adds no padding, so the output is the secret's length plus the tag. For example, a
    // 5-byte secret gets the tag at offset 5.
    std::vector<std::uint8_t> out(secret.size() + SECRET_TAG_LENGTH);
    int len = 0;
    // An update with a null output buffer adds the name as authenticated data only. An empty name
    // skips the call and is authenticated as empty.
    if (!name.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                                           static_cast<int>(name.size())) != 1)
        throw Error("could not encrypt credential");
    int written = 0;
    if (!secret.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, reinterpret_cast<const unsigned char*>(secret.data()),
                              static_cast<int>(secret.size())) != 1)
            throw Error("could not encrypt credential");
        written = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) throw Error("could not encrypt credential");
    written += len;
    // The encrypted body must fill exactly the secret's length, so the tag lands right after it
    // and the buffer is full.
    if (static_cast<std::size_t>(written) != secret.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(SECRET_TAG_LENGTH), out.data() + written) !=
            1)
        throw Error("could not encrypt credential");
    return out;
}

// The ciphertext is taken by value so this copy can be wiped after use.
std::string decrypt_secret(const VaultKey& key, std::span<const std::uint8_t> nonce, std::string_view name,
                           std::vector<std::uint8_t> ciphertext) {
    if (nonce.size() != SECRET_NONCE_LENGTH) throw Error("stored credential nonce has an invalid length");
    auto ctx = gcm_context(key, nonce.data(), false);
    if (ciphertext.size() < SECRET_TAG_LENGTH || !fits_int(ciphertext.size()) || !fits_int(name.size()))
        throw Error("stored credential could not be decrypted");
    // The last SECRET_TAG_LENGTH bytes are the tag, and the rest is the encrypted body. A blob
    // shorter than the tag was refused just above.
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
    // The expected tag must be set before the final call, which is where GCM checks it. A wrong
    // key, name, nonce or altered blob fails here.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(SECRET_TAG_LENGTH),
                            ciphertext.data() + body) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &len) != 1) {
        // The partly decrypted text is wiped before the throw, so unauthenticated plaintext is not
        // left in freed memory.
        OPENSSL_cleanse(plain.data(), plain.size());
        throw Error("stored credential could not be decrypted");
    }
    OPENSSL_cleanse(ciphertext.data(), ciphertext.size());
    // Credentials are text, so a blob that decrypts to bytes that are not UTF-8 is refused, and
    // its plaintext is wiped first.
    if (auto bad = utf8::validate(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw std::move(*bad).with_context("stored credential is not valid UTF-8");
    }
    return plain;
}

// --- Store: secrets

void Store::set_secret(std::string_view name, std::string_view secret) const {
    // A new nonce for every write means no nonce is reused under the vault key when a name is
    // overwritten.
    auto nonce = random_bytes(SECRET_NONCE_LENGTH);
    auto ciphertext = encrypt_secret(vault_key(), std::span<const std::uint8_t, SECRET_NONCE_LENGTH>(nonce.data(), SECRET_NONCE_LENGTH),
                                     name, secret);
    auto conn = pool().acquire();
    auto st = conn->prepare(
        "INSERT INTO credentials(name, nonce, ciphertext, updated_at) VALUES (?, ?, ?, ?) ON CONFLICT(name) DO UPDATE "
        "SET nonce=excluded.nonce, ciphertext=excluded.ciphertext, updated_at=excluded.updated_at");
    st.bind(1, name).bind_blob(2, nonce).bind_blob(3, ciphertext).bind(4, format_store_time(now_utc()));
    st.run();
}

std::optional<std::string> Store::secret(std::string_view name) const {
    std::vector<std::uint8_t> nonce, ciphertext;
    {
        auto conn = pool().acquire();
        auto st = conn->prepare("SELECT nonce, ciphertext FROM credentials WHERE name = ?");
        st.bind(1, name);
        if (!st.step()) return std::nullopt;
        nonce = st.get<std::vector<std::uint8_t>>("nonce");
        ciphertext = st.get<std::vector<std::uint8_t>>("ciphertext");
    }
    return decrypt_secret(vault_key(), nonce, name, std::move(ciphertext));
}

bool Store::set_oauth_secret_if_current(std::string_view name, const Uuid& account_id,
                                        const oauth::OAuthTokens& tokens) const {
    std::string text = oauth::to_json_text(tokens);
    // Encryption happens before a connection is taken, so the immediate transaction below is held
    // only for the read and the write.
    auto nonce = random_bytes(SECRET_NONCE_LENGTH);
    auto ciphertext = encrypt_secret(vault_key(), std::span<const std::uint8_t, SECRET_NONCE_LENGTH>(nonce.data(), SECRET_NONCE_LENGTH),
                                     name, text);
    // The serialized tokens are wiped as soon as the ciphertext exists.
    OPENSSL_cleanse(text.data(), text.size());

    auto conn = pool().acquire();
    // Reads the account, then writes: IMMEDIATE, so that a commit of the other program in between
    // cannot make the write fail and lose the refreshed tokens.
    db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
    std::optional<std::string> data;
    {
        auto st = tx->prepare("SELECT data FROM accounts WHERE id = ?");
        st.bind(1, account_id.to_string());
        if (st.step()) data = st.get<std::string>("data");
    }
    // The tokens are written only while the account still exists and still uses OAuth2. Otherwise
    // this returns false without running the insert.
    if (!data) return false;
    Account account = deserialize_account(*data);
    if (!std::holds_alternative<AccountAuth::OAuth2>(account.auth.method)) return false;
    auto st = tx->prepare(
        "INSERT INTO credentials(name, nonce, ciphertext, updated_at) VALUES (?, ?, ?, ?) ON CONFLICT(name) DO UPDATE "
        "SET nonce=excluded.nonce, ciphertext=excluded.ciphertext, updated_at=excluded.updated_at");
    st.bind(1, name).bind_blob(2, nonce).bind_blob(3, ciphertext).bind(4, format_store_time(now_utc()));
    st.run();
    tx.commit();
    return true;
}

}  // namespace pelso
