// The store's credentials table: each secret sealed under the vault key (pelso/secrets/secrets.hpp).

#include "pelso/account/account.hpp"
#include "pelso/secrets/oauth_tokens.hpp"
#include "pelso/secrets/secrets.hpp"
#include "pelso/storage/store.hpp"
#include "storage/store_support.hpp"
#include "pelso/support/random.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/text.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <filesystem>

namespace pelso {

namespace {

// A key file written after the credential was: the process that wrote it found no key and made a
// new one, so what the credential was encrypted with is gone. Says so, naming the file.
std::optional<std::string> vault_key_replaced_after(const std::filesystem::path& key_path,
                                                    std::string_view stored_at) {
    // No message when there is no key path, the key file cannot be stat'ed, the stored time does
    // not parse, or the key file is not newer than the credential.
    if (key_path.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(key_path.c_str(), &st) != 0) return std::nullopt;
    auto stored = parse_rfc3339(stored_at);
    // Joins the seconds and nanoseconds of the key file's modification time into one Timestamp.
    const Timestamp made = from_unix_seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    if (!stored || made <= *stored) return std::nullopt;
    return "the credential vault key " + text::utf8_lossy(key_path.native()) + " was made at " + format_store_time(made) +
           ", after this credential was stored at " + std::string(stored_at) +
           ": the key it was encrypted with was deleted or replaced";
}

}  // namespace

// Each write draws a fresh random nonce. The name is passed to encrypt_secret here and to
// decrypt_secret in secret(). An existing row of that name has its nonce, ciphertext and time
// replaced.
void Store::set_secret(std::string_view name, std::string_view secret) const {
    auto nonce = random_bytes(SECRET_NONCE_LENGTH);
    auto ciphertext = encrypt_secret(vault_key(), std::span<const std::uint8_t, SECRET_NONCE_LENGTH>(nonce.data(), SECRET_NONCE_LENGTH),
                                     name, secret);
    auto conn = pool().acquire();
    auto st = conn->prepare(
        "INSERT INTO credentials(name, nonce, ciphertext, updated_at) VALUES (?, ?, ?, ?) ON CONFLICT(name) DO UPDATE "
        "SET nonce=excluded.nonce, ciphertext=excluded.ciphertext, updated_at=excluded.updated_at");
    // updated_at is what vault_key_replaced_after later compares with the key file's time.
    st.bind(1, name).bind_blob(2, nonce).bind_blob(3, ciphertext).bind(4, format_store_time(now_utc()));
    st.run();
}

// Encrypts before taking a connection, so the write lock is not held while sealing. Inside one
// IMMEDIATE transaction it refuses an account that has a deletion tombstone, which keeps a late
// save from bringing a removed account back. It then writes the secret and the account together,
// so either both are stored or neither is.
void Store::save_account_with_secret(const Account& account, std::string_view name, std::string_view secret) const {
    auto nonce = random_bytes(SECRET_NONCE_LENGTH);
    auto ciphertext = encrypt_secret(vault_key(), std::span<const std::uint8_t, SECRET_NONCE_LENGTH>(nonce.data(), SECRET_NONCE_LENGTH),
                                     name, secret);
    auto conn = pool().acquire();
    db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
    try {
        auto check = tx->prepare("SELECT EXISTS(SELECT 1 FROM deleted_account_tombstones WHERE account_id = ?)");
        check.bind_all(account.id.to_string());
        const bool removed = check.step() && check.get<bool>(0);
        // Ends the finished read on the check statement before the writes start.
        check.reset();
        if (removed) throw Error("account was removed", ErrorKind::not_found);
        auto st = tx->prepare(
            "INSERT INTO credentials(name, nonce, ciphertext, updated_at) VALUES (?, ?, ?, ?) ON CONFLICT(name) DO UPDATE "
            "SET nonce=excluded.nonce, ciphertext=excluded.ciphertext, updated_at=excluded.updated_at");
        st.bind(1, name).bind_blob(2, nonce).bind_blob(3, ciphertext).bind(4, format_store_time(now_utc()));
        st.run();
        save_account_in_transaction(tx, account);
        tx.commit();
    } catch (...) {
        // Rolled back explicitly before the exception leaves, then rethrown unchanged.
        tx.rollback();
        throw;
    }
}

// The row is read inside the block, so the connection goes back to the pool before decryption. A
// missing name gives nullopt. On a decryption error, a key file newer than the row's updated_at
// adds that explanation to the error; otherwise the error is rethrown as it is.
std::optional<std::string> Store::secret(std::string_view name) const {
    std::vector<std::uint8_t> nonce, ciphertext;
    std::string updated_at;
    {
        auto conn = pool().acquire();
        auto st = conn->prepare("SELECT nonce, ciphertext, updated_at FROM credentials WHERE name = ?");
        st.bind(1, name);
        if (!st.step()) return std::nullopt;
        nonce = st.get<std::vector<std::uint8_t>>("nonce");
        ciphertext = st.get<std::vector<std::uint8_t>>("ciphertext");
        updated_at = st.get<std::string>("updated_at");
    }
    try {
        return decrypt_secret(vault_key(), nonce, name, std::move(ciphertext));
    } catch (const Error& e) {
        if (auto replaced = vault_key_replaced_after(vault_key_path_, updated_at)) throw e.with_context(*replaced);
        throw;
    }
}

// Seals every secret first, then writes all of them in one IMMEDIATE transaction with one shared
// timestamp, so either all are stored or none is. sealed[i] belongs to secrets[i]. For a name
// given twice, the later entry is the one kept, by the upsert. An empty list commits an empty
// transaction.
void Store::set_secrets(const std::vector<std::pair<std::string, std::string>>& secrets) const {
    struct Sealed {
        std::vector<std::uint8_t> nonce;
        std::vector<std::uint8_t> ciphertext;
    };
    std::vector<Sealed> sealed;
    for (const auto& [name, secret] : secrets) {
        auto nonce = random_bytes(SECRET_NONCE_LENGTH);
        auto ciphertext = encrypt_secret(
            vault_key(), std::span<const std::uint8_t, SECRET_NONCE_LENGTH>(nonce.data(), SECRET_NONCE_LENGTH), name, secret);
        sealed.push_back(Sealed{std::vector<std::uint8_t>(nonce.begin(), nonce.end()),
                                std::vector<std::uint8_t>(ciphertext.begin(), ciphertext.end())});
    }
    const std::string now = format_store_time(now_utc());
    auto conn = pool().acquire();
    db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
    try {
        for (std::size_t i = 0; i < secrets.size(); ++i) {
            auto st = tx->prepare(
                "INSERT INTO credentials(name, nonce, ciphertext, updated_at) VALUES (?, ?, ?, ?) ON CONFLICT(name) DO "
                "UPDATE SET nonce=excluded.nonce, ciphertext=excluded.ciphertext, updated_at=excluded.updated_at");
            st.bind(1, secrets[i].first).bind_blob(2, sealed[i].nonce).bind_blob(3, sealed[i].ciphertext).bind(4, now);
            st.run();
        }
        tx.commit();
    } catch (...) {
        tx.rollback();
        throw;
    }
}

// All deletes run in one transaction; names with no row delete nothing and raise no error.
void Store::delete_secrets(const std::vector<std::string>& names) const {
    auto conn = pool().acquire();
    db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
    try {
        for (const auto& name : names) tx->prepare("DELETE FROM credentials WHERE name = ?").bind(1, name).run();
        tx.commit();
    } catch (...) {
        tx.rollback();
        throw;
    }
}

// A single delete, without an explicit transaction.
void Store::delete_secret(std::string_view name) const {
    auto conn = pool().acquire();
    conn->prepare("DELETE FROM credentials WHERE name = ?").bind(1, name).run();
}

// Stores refreshed tokens only while the account still exists and still uses OAuth2. It returns
// false otherwise, so tokens refreshed for an account removed or switched in the meantime are not
// written back. On those early returns the transaction is still open, and its destructor rolls it
// back.
bool Store::set_oauth_secret_if_current(std::string_view name, const Uuid& account_id,
                                        const oauth::OAuthTokens& tokens) const {
    std::string text = oauth::to_json_text(tokens);
    auto nonce = random_bytes(SECRET_NONCE_LENGTH);
    auto ciphertext = encrypt_secret(vault_key(), std::span<const std::uint8_t, SECRET_NONCE_LENGTH>(nonce.data(), SECRET_NONCE_LENGTH),
                                     name, text);
    // Wipes the serialized plaintext once it has been sealed.
    OPENSSL_cleanse(text.data(), text.size());

    auto conn = pool().acquire();
    // Reads the account, then writes: IMMEDIATE, so that a commit of the other program in between
    // cannot make the write fail and lose the refreshed tokens.
    db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
    std::optional<std::string> data = storage_detail::stored_account_data(tx.connection(), account_id.to_string());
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
