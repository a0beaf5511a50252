#include "pelso/secrets/secrets.hpp"
#include "pelso/support/time.hpp"
#include "support/temp_dir.hpp"
#include "storage/store_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace pelso;

namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Known-answer vector made once, independently of this code, with Python's cryptography module:
//   AESGCM(bytes(range(32))).encrypt(bytes.fromhex("0b0a09080706050403020100"),
//       "correct horse battery staple été".encode(), KAT_NAME.encode())
// and the same call with an empty plaintext for KAT_EMPTY.
VaultKey kat_key() {
    VaultKey k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
}
const std::string KAT_NONCE = "0b0a09080706050403020100";
const std::string KAT_NAME = "dev.pelso.mail:67e55044-10b1-426f-9247-bb680e5fe0c8:alice@example.com";
const std::string KAT_PLAIN = "correct horse battery staple \xc3\xa9t\xc3\xa9";
const std::string KAT_CIPHER =
    "43922b60530b19bd97d1e80806ed457cf36fd7cb6a3dccc0798b350f8510985f37f2401b79416557caf2bb960bda9c3b72c6";
const std::string KAT_EMPTY = "205f70bcb9d272bf0f7a4e99c2186c46";

std::string decrypt_error(const VaultKey& key, const std::vector<std::uint8_t>& nonce, const std::string& name,
                          std::vector<std::uint8_t> ciphertext) {
    try {
        decrypt_secret(key, nonce, name, std::move(ciphertext));
    } catch (const Error& e) {
        return e.full_message();
    }
    return "decrypted";
}

}  // namespace

TEST(SecretCipher, MatchesTheKnownAnswerVector) {
    auto nonce = from_hex(KAT_NONCE);
    std::span<const std::uint8_t, SECRET_NONCE_LENGTH> fixed(nonce.data(), SECRET_NONCE_LENGTH);
    EXPECT_EQ(decrypt_secret(kat_key(), nonce, KAT_NAME, from_hex(KAT_CIPHER)), KAT_PLAIN);
    EXPECT_EQ(encrypt_secret(kat_key(), fixed, KAT_NAME, KAT_PLAIN), from_hex(KAT_CIPHER));
    // An empty secret is the tag alone.
    EXPECT_EQ(encrypt_secret(kat_key(), fixed, KAT_NAME, ""), from_hex(KAT_EMPTY));
    EXPECT_EQ(decrypt_secret(kat_key(), nonce, KAT_NAME, from_hex(KAT_EMPTY)), "");
}

TEST(SecretCipher, RefusesWhatWasNotSealedForThisNameKeyAndNonce) {
    auto nonce = from_hex(KAT_NONCE);
    VaultKey other_key = kat_key();
    other_key[31] ^= 1;
    auto altered = from_hex(KAT_CIPHER);
    altered[3] ^= 0x80;
    auto other_nonce = nonce;
    other_nonce[0] ^= 1;
    auto with_extra = nonce;
    with_extra.push_back(0);
    auto short_cipher = from_hex(KAT_CIPHER);
    short_cipher.resize(15);
    struct Case {
        const char* what;
        VaultKey key;
        std::vector<std::uint8_t> nonce;
        std::string name;
        std::vector<std::uint8_t> ciphertext;
        const char* message;
    } cases[] = {
        {"copied to another name", kat_key(), nonce, KAT_NAME + "x", from_hex(KAT_CIPHER), "stored credential could not be decrypted"},
        {"another vault key", other_key, nonce, KAT_NAME, from_hex(KAT_CIPHER), "stored credential could not be decrypted"},
        {"altered ciphertext", kat_key(), nonce, KAT_NAME, altered, "stored credential could not be decrypted"},
        {"altered nonce", kat_key(), other_nonce, KAT_NAME, from_hex(KAT_CIPHER), "stored credential could not be decrypted"},
        {"15-byte ciphertext", kat_key(), nonce, KAT_NAME, short_cipher, "stored credential could not be decrypted"},
        {"11-byte nonce", kat_key(), std::vector<std::uint8_t>(nonce.begin(), nonce.end() - 1), KAT_NAME,
         from_hex(KAT_CIPHER), "stored credential nonce has an invalid length"},
        {"13-byte nonce", kat_key(), with_extra, KAT_NAME, from_hex(KAT_CIPHER),
         "stored credential nonce has an invalid length"},
    };
    for (auto& c : cases) EXPECT_EQ(decrypt_error(c.key, c.nonce, c.name, c.ciphertext), c.message) << c.what;
}

TEST(SecretCipher, PlaintextThatIsNotUtf8FailsWithContext) {
    auto nonce = from_hex(KAT_NONCE);
    std::span<const std::uint8_t, SECRET_NONCE_LENGTH> fixed(nonce.data(), SECRET_NONCE_LENGTH);
    auto sealed = encrypt_secret(kat_key(), fixed, "n", std::string_view("ab\xff", 3));
    EXPECT_EQ(decrypt_error(kat_key(), nonce, "n", sealed),
              "stored credential is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
    sealed = encrypt_secret(kat_key(), fixed, "n", std::string_view("ab\xe2\x82", 4));
    EXPECT_EQ(decrypt_error(kat_key(), nonce, "n", sealed),
              "stored credential is not valid UTF-8: incomplete utf-8 byte sequence from index 2");
}

// ---- stored secrets

namespace {

struct StoredRow {
    std::vector<std::uint8_t> nonce, ciphertext;
    std::string updated_at;
};

StoredRow stored_row(const Store& store, const std::string& name) {
    auto c = store_pool(store).acquire();
    auto st = c->prepare("SELECT nonce, ciphertext, updated_at FROM credentials WHERE name = ?");
    st.bind(1, name);
    EXPECT_TRUE(st.step());
    return {st.get<std::vector<std::uint8_t>>("nonce"), st.get<std::vector<std::uint8_t>>("ciphertext"),
            st.get<std::string>("updated_at")};
}

std::string secret_error(const Store& store, const std::string& name) {
    try {
        store.secret(name);
    } catch (const Error& e) {
        return e.full_message();
    }
    return "read";
}

}  // namespace

TEST(StoredSecrets, WriteEncryptsWithAFreshNonceAndReadsBack) {
    pelso::test::TempDir dir;
    Store store = Store::open(dir / "pelso.db");
    const std::string name = "dev.pelso.mail:acct:alice";
    store.set_secret(name, "hunter2 \xe2\x9c\x93");
    StoredRow first = stored_row(store, name);
    store.set_secret(name, "hunter2 \xe2\x9c\x93");
    StoredRow second = stored_row(store, name);

    EXPECT_EQ(first.nonce.size(), 12u);
    EXPECT_EQ(first.ciphertext.size(), std::string("hunter2 \xe2\x9c\x93").size() + 16);
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.ciphertext, second.ciphertext);
    EXPECT_TRUE(parse_rfc3339(second.updated_at));
    EXPECT_TRUE(second.updated_at.ends_with("+00:00"));
    // Nothing of the secret is stored in the clear.
    std::string raw(second.ciphertext.begin(), second.ciphertext.end());
    EXPECT_EQ(raw.find("hunter2"), std::string::npos);
    EXPECT_EQ(store.secret(name), "hunter2 \xe2\x9c\x93");

    store.set_secret(name, "");
    EXPECT_EQ(stored_row(store, name).ciphertext.size(), 16u);
    EXPECT_EQ(store.secret(name), "");
    EXPECT_EQ(store.secret("no such name"), std::nullopt);
    // Names are taken exactly as given.
    EXPECT_EQ(store.secret("DEV.pelso.mail:acct:alice"), std::nullopt);
}

TEST(StoredSecrets, DamagedOrMovedRowsFailWithTheirTexts) {
    pelso::test::TempDir dir;
    Store store = Store::open(dir / "pelso.db");
    store.set_secret("a", "secret-a");
    struct Case {
        const char* sql;
        const char* message;
    } cases[] = {
        {"INSERT OR REPLACE INTO credentials(name, nonce, ciphertext, updated_at) SELECT 'b', nonce, ciphertext, "
         "updated_at FROM credentials WHERE name = 'a'",
         "stored credential could not be decrypted"},
        {"UPDATE credentials SET nonce = substr(nonce, 1, 11) WHERE name = 'b'",
         "stored credential nonce has an invalid length"},
        {"UPDATE credentials SET nonce = (SELECT nonce FROM credentials WHERE name = 'a') || x'00' WHERE name = 'b'",
         "stored credential nonce has an invalid length"},
        {"UPDATE credentials SET nonce = (SELECT nonce FROM credentials WHERE name = 'a'), ciphertext = x'000102030405060708090a0b0c0d0e' WHERE name = 'b'",
         "stored credential could not be decrypted"},
    };
    for (const auto& c : cases) {
        store_pool(store).acquire()->exec(c.sql);
        EXPECT_EQ(secret_error(store, "b"), c.message) << c.sql;
    }
    // The damaged row is left as it is, and the original still reads.
    EXPECT_EQ(secret_error(store, "b"), "stored credential could not be decrypted");
    EXPECT_EQ(store.secret("a"), "secret-a");
}

// File times come from the kernel's coarse clock, which can trail the store's clock by a tick, so a key
// file made straight after a secret was stored may carry an older time. The tests date the secret well
// before instead.
void backdate_secrets(const Store& store) {
    store_pool(store).acquire()->exec("UPDATE credentials SET updated_at = '2020-01-01T00:00:00+00:00'");
}

TEST(StoredSecrets, AnotherVaultKeyOpensNothing) {
    pelso::test::TempDir dir;
    {
        Store store = Store::open(dir / "pelso.db");
        store.set_secret("a", "secret-a");
        backdate_secrets(store);
    }
    {
        std::ofstream key(dir / "vault.key", std::ios::binary | std::ios::trunc);
        key << std::string(32, '\x5a');
    }
    Store reopened = Store::open(dir / "pelso.db");
    // The key file is newer than the secret: the error says the key was replaced. (Not MatchesRegex:
    // libonig's POSIX regex names shadow the C library's and hang it under ASan.)
    const auto error = secret_error(reopened, "a");
    EXPECT_THAT(error, ::testing::StartsWith("the credential vault key " + (dir / "vault.key").string() + " was made at "));
    EXPECT_THAT(error, ::testing::HasSubstr(", after this credential was stored at "));
    EXPECT_THAT(error, ::testing::EndsWith(": the key it was encrypted with was deleted or replaced: stored credential "
                                           "could not be decrypted"));
}

// A deleted key file is made anew at the next start (a first start looks the same); the secrets stored
// under the old key then fail with an error that names the key file and says what happened.
TEST(StoredSecrets, ADeletedVaultKeyIsNamedWhenTheSecretsItEncryptedCannotBeRead) {
    pelso::test::TempDir dir;
    {
        Store store = Store::open(dir / "pelso.db");
        store.set_secret("a", "secret-a");
        backdate_secrets(store);
    }
    std::filesystem::remove(dir / "vault.key");
    Store reopened = Store::open(dir / "pelso.db");
    const auto error = secret_error(reopened, "a");
    EXPECT_THAT(error, ::testing::StartsWith("the credential vault key " + (dir / "vault.key").string() + " was made at "));
    EXPECT_THAT(error, ::testing::EndsWith("deleted or replaced: stored credential could not be decrypted"));
    // A secret stored under the new key reads, and damage to it is not blamed on the key.
    reopened.set_secret("b", "secret-b");
    EXPECT_EQ(reopened.secret("b"), "secret-b");
}
