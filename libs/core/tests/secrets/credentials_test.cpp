/*
 * Tests CredentialStore, which keeps each account's password or OAuth token record as a named
 * secret in a Store. A per-account environment variable can override that secret. The Fixture
 * opens the Store in a temporary directory and pairs it with an HTTPS stub server whose CA the
 * client options trust. Token refreshes therefore post to a local /token endpoint, and tests can
 * count connections and requests. Token records are written and read back directly under the
 * credential name the store computes, so each test can arrange expired, fresh or malformed records
 * before calling secret.
 */
#include "pelso/secrets/credentials.hpp"
#include "pelso/secrets/oauth_tokens.hpp"
#include "support/https_stub_server.hpp"
#include "support/temp_dir.hpp"
#include "storage/store_internal.hpp"
#include "support/error_of.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

using namespace pelso;
using namespace std::chrono_literals;
using pelso::test::error_of;
using pelso::test::thrown_error;
using secrets::CredentialStore;
using pelso::test::HttpsStubServer;
using pelso::test::StubReply;
using testing::HasSubstr;

namespace {

// Builds a fully populated account with a fresh random id, so each call names a different
// credential.
Account make_account(AccountAuth auth) {
    Account a;
    a.id = Uuid::new_v4();
    a.email = "alice@example.com";
    a.account_name = a.email;
    a.display_name = "Alice";
    a.provider_id = "custom";
    a.auth = std::move(auth);
    a.imap_host = "imap.example.com";
    a.imap_port = 993;
    a.smtp_host = "smtp.example.com";
    a.smtp_port = 465;
    a.archive_mailbox = "Archive";
    a.spam_mailbox = "Spam";
    a.created_at = now_utc();
    return a;
}

Account password_account() { return make_account({AccountAuth::Password{"alice"}}); }
Account oauth_account() { return make_account({AccountAuth::OAuth2{"alice@example.com", "google", std::nullopt}}); }

// Lower-cases ASCII letters so a test can ask whether an error message mentions authentication,
// whatever its case.
std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Members are initialised in declaration order, so the temporary directory exists before the Store
// opens its database file inside it.
struct Fixture : testing::Test {
    pelso::test::TempDir dir;
    Store store = Store::open(dir / "pelso.db");
    HttpsStubServer server;

    // Client options that trust the stub server's CA. The 300 ms read timeout keeps a stalled
    // reply from holding up a test.
    http::ClientOptions trusting() const {
        auto o = oauth::oauth_client_options();
        o.extra_trusted_roots_pem = server.ca_pem();
        o.read_timeout = 300ms;
        return o;
    }
    // Returns a new CredentialStore on each call. All of them share the one Store, so secrets
    // written through one are seen by the others.
    CredentialStore credentials() const {
        return CredentialStore(store, std::string(secrets::APPLICATION_IDENTIFIER), trusting());
    }
    // Token record whose token URL points at the stub server; tests vary only the expiry.
    oauth::OAuthTokens tokens(std::optional<Timestamp> expires_at) const {
        oauth::OAuthTokens t;
        t.access_token = "A1";
        t.refresh_token = "R1";
        t.expires_at = expires_at;
        t.client_id = "client";
        t.client_secret = "S1";
        t.token_url = server.url("/token");
        return t;
    }
    // Writes the token record as the account's secret without going through CredentialStore, to
    // set up a starting state.
    void store_tokens(const Account& a, const oauth::OAuthTokens& t) const {
        store.set_secret(credentials().credential_name(a), oauth::to_json_text(t));
    }
    oauth::OAuthTokens stored_tokens(const Account& a) const {
        return oauth::parse_oauth_tokens(*store.secret(credentials().credential_name(a)));
    }
};

}  // namespace

using Credentials = Fixture;

// The key joins the account id and the username with a colon, and the credential name puts the
// application identifier in front of it. The override variable uses the id upper-cased, with
// hyphens turned into underscores.
TEST_F(Credentials, NamesAndOverrideVariable) {
    Account a = password_account();
    a.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(CredentialStore::key(a), "67e55044-10b1-426f-9247-bb680e5fe0c8:alice");
    EXPECT_EQ(credentials().credential_name(a), "dev.pelso.mail:67e55044-10b1-426f-9247-bb680e5fe0c8:alice");
    EXPECT_EQ(CredentialStore::password_override_variable(a.id), "PELSO_PASSWORD_67E55044_10B1_426F_9247_BB680E5FE0C8");
}

TEST_F(Credentials, PasswordIsStoredReadAndDeleted) {
    auto creds = credentials();
    Account a = password_account();
    // Missing credentials are an authentication-kind error, not an empty result.
    EXPECT_EQ(error_of([&] { creds.secret(a); }), "credentials are not stored for this account");
    EXPECT_EQ(pelso::test::thrown_error([&] { creds.secret(a); })->kind(), ErrorKind::authentication);
    creds.set_password(a, "pw-1");
    EXPECT_EQ(creds.secret(a), "pw-1");
    EXPECT_EQ(creds.load_secret(a), "pw-1");
    EXPECT_EQ(store.secret("dev.pelso.mail:" + a.id.to_string() + ":alice"), "pw-1");

    // A new username names another credential.
    Account renamed = a;
    // Changing only the username changes the key, so the password stored under the old name is not
    // found.
    renamed.auth.method = AccountAuth::Password{"alice2"};
    EXPECT_EQ(error_of([&] { creds.secret(renamed); }), "credentials are not stored for this account");

    creds.delete_secret(a);
    EXPECT_EQ(error_of([&] { creds.load_secret(a); }), "credentials are not stored for this account");
    // Deleting a secret that is already gone does not throw.
    creds.delete_secret(a);  // nothing left to delete
}

// The override variable applies to password and OAuth accounts alike, and is consulted before
// anything stored.
TEST_F(Credentials, EnvironmentOverridesEitherLoginMethod) {
    auto creds = credentials();
    Account pw = password_account();
    Account oa = oauth_account();
    creds.set_password(pw, "stored");
    store_tokens(oa, tokens(now_utc() - 1h));

    // A variable spelled with the lower-case id is not the override.
    std::string lower_name = "PELSO_PASSWORD_" + pw.id.to_string();
    // Builds the variable name from the lower-case id. The override is looked up under the exact
    // upper-case name, so this variable is ignored.
    std::replace(lower_name.begin(), lower_name.end(), '-', '_');
    ::setenv(lower_name.c_str(), "wrong", 1);
    EXPECT_EQ(creds.secret(pw), "stored");

    // Not valid UTF-8: ignored.
    ::setenv(CredentialStore::password_override_variable(pw.id).c_str(), "bad\xff", 1);
    // An override value that is not valid UTF-8 is skipped, and the stored password is returned.
    EXPECT_EQ(creds.secret(pw), "stored");

    ::setenv(CredentialStore::password_override_variable(pw.id).c_str(), "", 1);
    ::setenv(CredentialStore::password_override_variable(oa.id).c_str(), "from-env", 1);
    // An empty override still counts, giving an empty secret instead of falling back to the stored
    // one.
    EXPECT_EQ(creds.secret(pw), "");
    // For OAuth the override value is returned as the secret, and the expired tokens stored for
    // the account are left alone.
    EXPECT_EQ(creds.secret(oa), "from-env");
    Account unstored = password_account();
    ::setenv(CredentialStore::password_override_variable(unstored.id).c_str(), "", 1);
    // An override works even when nothing at all is stored for the account.
    EXPECT_EQ(creds.secret(unstored), "");
    // The expired tokens were not refreshed.
    EXPECT_EQ(server.connections(), 0);
}

// A token expiring more than 300 seconds ahead, or with no expiry, is returned as stored without
// contacting the token endpoint. The extra 5 seconds keep the expiry beyond that window while the
// test runs.
TEST_F(Credentials, FreshAccessTokenIsUsedWithoutARequest) {
    Account a = oauth_account();
    store.save_account(a);
    store_tokens(a, tokens(now_utc() + 301s + 5s));
    EXPECT_EQ(credentials().secret(a), "A1");
    store_tokens(a, tokens(std::nullopt));
    EXPECT_EQ(credentials().secret(a), "A1");
    EXPECT_EQ(server.connections(), 0);
}

// A token expiring within 60 seconds triggers a refresh. The reply's tokens and a new expiry
// replace the stored record, while client id, client secret and token URL carry over unchanged.
TEST_F(Credentials, ExpiringTokensAreRefreshedAndStoredBack) {
    Account a = oauth_account();
    store.save_account(a);
    store_tokens(a, tokens(now_utc() + 60s));
    server.push_reply(StubReply::json(200, "OK", R"({"access_token":"A2","refresh_token":"R2","expires_in":3600})"));
    EXPECT_EQ(credentials().secret(a), "A2");

    auto stored = stored_tokens(a);
    EXPECT_EQ(stored.access_token, "A2");
    EXPECT_EQ(stored.refresh_token, "R2");
    ASSERT_TRUE(stored.expires_at);
    // expires_in of 3600 puts the expiry near now plus 3600 seconds; checking against 3500 leaves
    // slack for the time the request takes.
    EXPECT_GT(*stored.expires_at, now_utc() + 3500s);
    EXPECT_EQ(stored.client_id, "client");
    EXPECT_EQ(stored.client_secret, "S1");
    EXPECT_EQ(stored.token_url, server.url("/token"));
    // The account record itself is not touched.
    auto c = store_pool(store).acquire();
    json::Json j;
    to_json(j, a);
    EXPECT_EQ(c->query_text("SELECT data FROM accounts"), json::dump(j));
    ASSERT_EQ(server.requests().size(), 1u);
    // The single POST spent the old refresh token R1.
    EXPECT_THAT(server.requests()[0].body, HasSubstr("refresh_token=R1"));
}

// Every OAuth failure here is wrapped under "OAuth authentication failed", with the underlying
// cause after it.
TEST_F(Credentials, OAuthFailuresCarryTheirContexts) {
    Account a = oauth_account();
    store.save_account(a);
    auto creds = credentials();
    EXPECT_EQ(error_of([&] { creds.secret(a); }),
              "OAuth authentication failed: credentials are not stored for this account");

    // A record without token_url fails to parse. The chain holds the outer context, then the parse
    // context, then the field error.
    store.set_secret(creds.credential_name(a), R"({"access_token":"A1","client_id":"c"})");
    EXPECT_EQ(thrown_error([&] { creds.secret(a); }).value().chain(),
              (std::vector<std::string>{"OAuth authentication failed", "stored OAuth credentials are invalid",
                                        "missing field `token_url`"}));

    // An expiry of now is inside the refresh window, and with no refresh token the call fails
    // before any request is made.
    auto t = tokens(now_utc());
    t.refresh_token.reset();
    store_tokens(a, t);
    EXPECT_EQ(error_of([&] { creds.secret(a); }),
              "OAuth authentication failed: access token expired and no refresh token is available");

    // A permanent refusal reads as a failed sign-in; a passing failure does not. Either way the stored
    // tokens stay as they were.
    store_tokens(a, tokens(now_utc()));
    // invalid_grant with status 400 reads as a permanent refusal that quotes the reply body. The
    // 503 HTML page that follows is a transient failure reported by status only.
    server.push_reply(StubReply::json(400, "Bad Request", R"({"error":"invalid_grant"})"));
    Error permanent = thrown_error([&] { creds.secret(a); }).value();
    EXPECT_EQ(permanent.full_message(), R"(OAuth authentication failed (400 Bad Request): {"error":"invalid_grant"})");
    server.push_reply(StubReply{503, "Service Unavailable", {{"Content-Type", "text/html"}}, "<html>busy</html>"});
    Error transient = thrown_error([&] { creds.secret(a); }).value();
    EXPECT_EQ(transient.full_message(), "OAuth token refresh failed (503 Service Unavailable)");
    EXPECT_THAT(lowered(permanent.full_message()), HasSubstr("authentication"));
    EXPECT_THAT(lowered(transient.full_message()), testing::Not(HasSubstr("authentication")));
    // Neither failure overwrote the stored tokens.
    EXPECT_EQ(stored_tokens(a).refresh_token, "R1");
    EXPECT_EQ(stored_tokens(a).access_token, "A1");
}

// Refreshed tokens are written back only while the saved account still signs in with OAuth.
// set_oauth_secret_if_current returns false and writes nothing when that does not hold.
TEST_F(Credentials, RefreshedTokensAreNotStoredOverAPasswordOrForARemovedAccount) {
    auto creds = credentials();
    Account a = oauth_account();
    store_tokens(a, tokens(now_utc()));
    // The caller still holds the OAuth record, but the stored account now signs in with a password.
    Account switched = a;
    switched.auth.method = AccountAuth::Password{"alice@example.com"};
    store.save_account(switched);
    server.push_reply(StubReply::json(200, "OK", R"({"access_token":"A2"})"));
    // The server answered the refresh with A2, but the saved account now uses a password, so the
    // write-back is refused and the caller gets an error instead of the new token.
    EXPECT_EQ(error_of([&] { creds.secret(a); }), "OAuth authentication was replaced with an app password");
    EXPECT_EQ(stored_tokens(a).access_token, "A1");

    // The caller's stale record still says OAuth2 while the row now holds the password: the password is
    // never quoted back, even when it reads as JSON.
    for (const std::string password : {"20241231", "\"hunter22\"", "3.25"}) {
        store.set_secret(creds.credential_name(a), password);
        Error e = thrown_error([&] { creds.secret(a); }).value();
        EXPECT_EQ(e.chain()[1], "stored OAuth credentials are invalid") << password;
        EXPECT_THAT(e.full_message(), testing::Not(HasSubstr(password))) << password;
    }

    // Removed account: nothing is written either.
    Account gone = oauth_account();
    // No account with this id is saved, so nothing is written and the call returns false.
    EXPECT_FALSE(store.set_oauth_secret_if_current(creds.credential_name(gone), gone.id, tokens(std::nullopt)));
    EXPECT_EQ(store.secret(creds.credential_name(gone)), std::nullopt);

    // Still OAuth: stored.
    Account current = oauth_account();
    current.email = "carol@example.com";
    store.save_account(current);
    // The account is saved with OAuth, so the conditional write succeeds.
    EXPECT_TRUE(store.set_oauth_secret_if_current(creds.credential_name(current), current.id, tokens(std::nullopt)));
    EXPECT_EQ(stored_tokens(current).access_token, "A1");
}

// Four threads ask for the same expiring account at once. Only one POST reaches the server, and
// every caller ends up with its A2.
TEST_F(Credentials, ConcurrentRefreshesOfOneAccountPostOnce) {
    Account a = oauth_account();
    store.save_account(a);
    store_tokens(a, tokens(now_utc() + 10s));
    // Refresh-token rotation: R1 is spent by the first refresh.
    auto reply = StubReply::json(200, "OK", R"({"access_token":"A2","refresh_token":"R2","expires_in":3600})");
    reply.delay = 300ms;
    server.push_reply(reply);
    // A refusing second reply is queued, so any extra POST with the spent R1 would fail and turn
    // that caller's result into an error message.
    server.push_reply(StubReply::json(400, "Bad Request", R"({"error":"invalid_grant"})"));

    constexpr int kCallers = 4;
    std::vector<std::string> results(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i)
        threads.emplace_back([&, i] {
            try {
                // Each thread builds its own CredentialStore, so the single POST cannot come from
                // state held inside one CredentialStore object.
                results[i] = credentials().secret(a);
            } catch (const Error& e) {
                // Errors are kept as text, so a failed refresh shows up as a mismatch in the check
                // below instead of escaping the thread.
                results[i] = e.full_message();
            }
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, "A2");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(stored_tokens(a).refresh_token, "R2");
}

// Another connection holds the database write lock for 300 ms. set_oauth_secret_if_current must
// wait for that commit instead of failing, and then store the tokens.
TEST_F(Credentials, WriteBackWaitsOutAnotherWritersCommit) {
    Account a = oauth_account();
    store.save_account(a);
    const std::string name = credentials().credential_name(a);
    // Another program holds the write lock and commits while the write-back is under way.
    db::Connection other((dir / "pelso.db").string(), db::Connection::Options{});
    // BEGIN IMMEDIATE takes the write lock at once, before the insert.
    other.exec("BEGIN IMMEDIATE");
    other.exec("INSERT INTO app_meta(key, value) VALUES ('other-program', '1')");
    std::thread committer([&] {
        std::this_thread::sleep_for(300ms);
        other.exec("COMMIT");
    });
    bool stored = false;
    EXPECT_NO_THROW(stored = store.set_oauth_secret_if_current(name, a.id, tokens(std::nullopt)));
    committer.join();
    EXPECT_TRUE(stored);
    EXPECT_EQ(stored_tokens(a).access_token, "A1");
}
