/*
 * Tests OAuthTokens::refresh against a local HTTPS stub server, along with the helpers around it.
 * It checks the exact form posted, how a successful reply updates the record, and how refusals and
 * bad replies map to error texts and kinds. It also checks that secrets stay out of messages. Each
 * refresh test queues replies on the stub, starts from a record expiring in ten seconds, and
 * checks both the resulting record and what the server received. should_refresh,
 * refresh_failure_kind, the tokens' JSON form, HTTP status texts and charset decoding are checked
 * separately.
 */
#include "pelso/secrets/oauth_tokens.hpp"
#include "support/https_stub_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace pelso;
using namespace std::chrono_literals;
using pelso::test::HttpsStubServer;
using pelso::test::StubReply;
using testing::HasSubstr;
using testing::Not;

namespace {

// Trusts the stub's CA and caps reads at 300 ms, so a stalled reply fails fast.
http::ClientOptions trusting(const HttpsStubServer& server) {
    auto o = oauth::oauth_client_options();
    o.extra_trusted_roots_pem = server.ca_pem();
    o.read_timeout = 300ms;
    return o;
}

// The client id holds a space and a plus sign, so the form encoding of both can be checked.
oauth::OAuthTokens expiring_tokens(const HttpsStubServer& server) {
    oauth::OAuthTokens t;
    t.access_token = "old-access-token";
    t.refresh_token = "old-refresh-token-R1";
    t.expires_at = now_utc() + 10s;
    t.client_id = "client id+1";
    t.client_secret = "client-secret-S1";
    t.token_url = server.url("/token");
    return t;
}

std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Returns the error a refresh throws. A refresh that succeeds is recorded as a test failure, and a
// placeholder error is returned.
Error refresh_error(oauth::OAuthTokens& tokens, const http::ClientOptions& options) {
    try {
        tokens.refresh(options);
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "refresh succeeded";
    return Error("no error");
}

}  // namespace

// Two replies are queued. The second refresh runs after the client secret is dropped, to show the
// field is then left out instead of sent empty.
TEST(OAuthRefresh, SendsTheFormFieldsInOrderAndNothingElse) {
    HttpsStubServer server;
    server.push_reply(StubReply::json(200, "OK", R"({"access_token":"a2"})"));
    server.push_reply(StubReply::json(200, "OK", R"({"access_token":"a3"})"));
    auto tokens = expiring_tokens(server);
    tokens.refresh(trusting(server));
    tokens.client_secret.reset();
    tokens.refresh(trusting(server));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/token");
    EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
    // Fields go in the fixed order client_id, grant_type, refresh_token, client_secret. The space
    // is encoded as '+' and the plus sign as %2B.
    EXPECT_EQ(requests[0].body,
              "client_id=client+id%2B1&grant_type=refresh_token&refresh_token=old-refresh-token-R1"
              "&client_secret=client-secret-S1");
    EXPECT_EQ(requests[1].body, "client_id=client+id%2B1&grant_type=refresh_token&refresh_token=old-refresh-token-R1");
    // Credentials travel only in the body, with no Authorization header and no Expect header.
    for (const auto& r : requests) {
        EXPECT_FALSE(r.header("authorization"));
        EXPECT_FALSE(r.header("expect"));
    }
}

// refresh_token and expires_in are optional. When either is absent or null, the old refresh token
// is kept and the expiry is cleared. Extra keys are ignored, and a negative lifetime is applied as
// given.
TEST(OAuthRefresh, UpdatesTheRecordFromASuccessfulReply) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> refresh_token;
        std::optional<std::chrono::seconds> lifetime;
    } cases[] = {
        {"all fields and extras", R"({"access_token":"A2","refresh_token":"R2","expires_in":3600,"token_type":"Bearer","scope":"mail"})",
         "R2", 3600s},
        {"no optional fields", R"({"access_token":"A2"})", "old-refresh-token-R1", std::nullopt},
        {"nulls for optional fields", R"({"access_token":"A2","refresh_token":null,"expires_in":null})",
         "old-refresh-token-R1", std::nullopt},
        {"negative lifetime", R"({"access_token":"A2","expires_in":-60})", "old-refresh-token-R1", -60s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsStubServer server;
        server.push_reply(StubReply::json(200, "OK", c.body));
        auto tokens = expiring_tokens(server);
        auto before = now_utc();
        tokens.refresh(trusting(server));
        auto after = now_utc();
        EXPECT_EQ(tokens.access_token, "A2");
        EXPECT_EQ(tokens.refresh_token, c.refresh_token);
        ASSERT_EQ(tokens.expires_at.has_value(), c.lifetime.has_value());
        // expires_at is the clock at the reply plus expires_in, so it must fall between the bounds
        // taken before and after the call. With -60 it lands a minute in the past.
        if (c.lifetime) {
            EXPECT_GE(*tokens.expires_at, before + *c.lifetime);
            EXPECT_LE(*tokens.expires_at, after + *c.lifetime);
        }
        EXPECT_EQ(tokens.client_id, "client id+1");
        EXPECT_EQ(tokens.client_secret, "client-secret-S1");
        EXPECT_EQ(tokens.token_url, server.url("/token"));
    }
}

// A failure is permanent only when the reply's error code is exactly invalid_grant or
// invalid_client, and only those messages quote the body. Every other failure gives the status
// alone, or the parse error of a 200 reply.
TEST(OAuthRefresh, RefusalsAndBadRepliesFailWithTheirTexts) {
    struct Case {
        const char* name;
        StubReply reply;
        std::string expected;  // the full message chain
        bool permanent;
    };
    const std::string grant_body = R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})";
    const std::string client_body = R"({"error":"invalid_client"})";
    // The reason phrase comes from the status code, not the server: "Nope" becomes Unauthorized,
    // and 599 has no phrase. A 302 is not followed, and malformed or mistyped JSON in a 200 is an
    // invalid-response error.
    Case cases[] = {
        {"invalid_grant", StubReply::json(400, "Bad Request", grant_body),
         "OAuth authentication failed (400 Bad Request): " + grant_body, true},
        {"invalid_client", StubReply::json(401, "Nope", client_body),
         "OAuth authentication failed (401 Unauthorized): " + client_body, true},
        {"another 400", StubReply::json(400, "Bad Request", R"({"error":"temporarily_unavailable"})"),
         "OAuth token refresh failed (400 Bad Request)", false},
        {"error code in other case", StubReply::json(400, "Bad Request", R"({"error":"INVALID_GRANT"})"),
         "OAuth token refresh failed (400 Bad Request)", false},
        {"503 page", StubReply{503, "Service Unavailable", {{"Content-Type", "text/html"}}, "<html><body>down</body></html>"},
         "OAuth token refresh failed (503 Service Unavailable)", false},
        {"status without a reason phrase", StubReply{599, "Whatever", {}, R"({"error":"invalid_grant"})"},
         R"(OAuth authentication failed (599 <unknown status code>): {"error":"invalid_grant"})", true},
        {"redirect is not followed", StubReply{302, "Found", {{"Location", "https://127.0.0.1:1/elsewhere"}}, ""},
         "OAuth token refresh failed (302 Found)", false},
        {"bad JSON", StubReply::json(200, "OK", "{\"access_token\": not-json"),
         "OAuth token response was invalid: ", false},
        {"access token missing", StubReply::json(200, "OK", R"({"token_type":"Bearer"})"),
         "OAuth token response was invalid: missing field `access_token`", false},
        {"lifetime as text", StubReply::json(200, "OK", R"({"access_token":"A","expires_in":"3600"})"),
         "OAuth token response was invalid: invalid type: string \"3600\", expected i64", false},
        {"fractional lifetime", StubReply::json(200, "OK", R"({"access_token":"A","expires_in":1.5})"),
         "OAuth token response was invalid: invalid type: floating point `1.5`, expected i64", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsStubServer server;
        server.push_reply(c.reply);
        auto tokens = expiring_tokens(server);
        auto original = tokens;
        Error e = refresh_error(tokens, trusting(server));
        // An expected text ending in ": " is checked as a prefix only, because the JSON parser's
        // own message follows it.
        if (c.expected.ends_with(": "))
            EXPECT_THAT(e.full_message(), testing::StartsWith(c.expected));
        else
            EXPECT_EQ(e.full_message(), c.expected);
        // Callers tell a refused sign-in from a passing failure by this word alone.
        EXPECT_EQ(lowered(e.full_message()).find("authentication") != std::string::npos, c.permanent);
        // ... and code by its kind.
        EXPECT_EQ(e.is(ErrorKind::authentication), c.permanent) << to_string(e.kind());
        // Each case makes exactly one request, and the record keeps its original tokens after
        // every failure.
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(tokens.access_token, original.access_token);
        EXPECT_EQ(tokens.refresh_token, original.refresh_token);
    }
}

// Credentials echoed in a refusal body are replaced with [redacted]. The quoted body is cut to
// REPLY_EXCERPT_BYTES and followed by "...".
TEST(OAuthRefresh, RefusalKeepsSecretsAndLongRepliesOutOfTheMessage) {
    HttpsStubServer server;
    // A server that echoes the request back, in a long reply.
    std::string echo = R"({"error":"invalid_grant","echo":"refresh_token=old-refresh-token-R1&client_secret=client-secret-S1","pad":")" +
                       std::string(5000, 'x') + "\"}";
    server.push_reply(StubReply::json(400, "Bad Request", echo));
    auto tokens = expiring_tokens(server);
    Error e = refresh_error(tokens, trusting(server));
    EXPECT_THAT(e.full_message(), testing::StartsWith("OAuth authentication failed (400 Bad Request): {\"error\":\"invalid_grant\""));
    EXPECT_THAT(e.full_message(), Not(HasSubstr("old-refresh-token-R1")));
    EXPECT_THAT(e.full_message(), Not(HasSubstr("client-secret-S1")));
    EXPECT_THAT(e.full_message(), HasSubstr("[redacted]"));
    // The bound allows for the fixed prefix, the excerpt, and three characters for the trailing
    // ellipsis.
    EXPECT_LE(e.full_message().size(), std::string("OAuth authentication failed (400 Bad Request): ").size() +
                                           oauth::REPLY_EXCERPT_BYTES + 3);
    EXPECT_THAT(e.full_message(), testing::EndsWith("..."));
}

// A parse error on a truncated reply must not repeat the token text the parser read.
TEST(OAuthRefresh, BrokenReplyJsonDoesNotQuoteTheTokenInTheMessage) {
    HttpsStubServer server;
    server.push_reply(StubReply::json(200, "OK", R"({"access_token":"SECRET-NEW-TOKEN)"));
    auto tokens = expiring_tokens(server);
    Error e = refresh_error(tokens, trusting(server));
    EXPECT_THAT(e.full_message(), testing::StartsWith("OAuth token response was invalid: "));
    EXPECT_THAT(e.full_message(), Not(HasSubstr("SECRET-NEW-TOKEN")));
}

// The stub never answers. The 300 ms read timeout ends the request well under 10 seconds, as a
// transient HTTP failure that leaves the record unchanged.
TEST(OAuthRefresh, StalledReplyTimesOut) {
    HttpsStubServer server;
    StubReply stall;
    stall.stall = true;
    server.push_reply(stall);
    auto tokens = expiring_tokens(server);
    auto start = std::chrono::steady_clock::now();
    Error e = refresh_error(tokens, trusting(server));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_THAT(e.full_message(), HasSubstr("HTTP request failed"));
    EXPECT_THAT(lowered(e.full_message()), Not(HasSubstr("authentication")));
    EXPECT_EQ(tokens.access_token, "old-access-token");
}

// Without a refresh token the call fails before connecting, as an authentication failure.
TEST(OAuthRefresh, NoRefreshTokenFailsWithoutARequest) {
    HttpsStubServer server;
    auto tokens = expiring_tokens(server);
    tokens.refresh_token.reset();
    Error e = refresh_error(tokens, trusting(server));
    EXPECT_EQ(e.full_message(), "OAuth authentication failed: access token expired and no refresh token is available");
    EXPECT_EQ(server.connections(), 0);
}

TEST(OAuthRefresh, PostsOnlyOverVerifiedHttps) {
    {
        // Plain HTTP: refused before any connection is made.
        HttpsStubServer plain(HttpsStubServer::Mode::Plain);
        plain.push_reply(StubReply::json(200, "OK", R"({"access_token":"A2"})"));
        auto tokens = expiring_tokens(plain);
        // Default options refuse a plain http token URL before any connection is made.
        Error e = refresh_error(tokens, oauth::oauth_client_options());
        EXPECT_THAT(e.full_message(), HasSubstr("HTTP request failed"));
        EXPECT_EQ(plain.connections(), 0);
        // Not even when the caller's options would allow it.
        auto lax = oauth::oauth_client_options();
        lax.allowed_schemes = "http,https";
        refresh_error(tokens, lax);
        EXPECT_EQ(plain.connections(), 0);
    }
    {
        // A certificate from a CA the client does not trust: the request body is never sent.
        HttpsStubServer server;
        server.push_reply(StubReply::json(200, "OK", R"({"access_token":"A2"})"));
        auto tokens = expiring_tokens(server);
        // Default options do not trust the stub's CA, so no request reaches the server.
        Error e = refresh_error(tokens, oauth::oauth_client_options());
        EXPECT_THAT(e.full_message(), HasSubstr("HTTP request failed"));
        EXPECT_TRUE(server.requests().empty());
    }
}

// A refresh is due once expiry is at most 300 seconds away, which includes an expiry already past.
// With no expiry, a refresh is never due.
TEST(OAuthTokens, ShouldRefreshWithinFiveMinutesOfExpiry) {
    Timestamp now = *parse_rfc3339("2024-05-01T12:00:00Z");
    oauth::OAuthTokens t;
    t.expires_at = now + 300s;
    EXPECT_TRUE(t.should_refresh(now));
    t.expires_at = now + 301s;
    EXPECT_FALSE(t.should_refresh(now));
    t.expires_at = now - 1s;
    EXPECT_TRUE(t.should_refresh(now));
    t.expires_at.reset();
    EXPECT_FALSE(t.should_refresh(now));
}

// Permanent only for the exact codes invalid_grant and invalid_client, whatever the status.
// Another case, another code or no code at all is transient.
TEST(OAuthTokens, RefreshFailureKindDependsOnTheExactCodeOnly) {
    using K = oauth::RefreshFailureKind;
    EXPECT_EQ(oauth::refresh_failure_kind(400, "invalid_grant"), K::Permanent);
    EXPECT_EQ(oauth::refresh_failure_kind(500, "invalid_client"), K::Permanent);
    EXPECT_EQ(oauth::refresh_failure_kind(400, "Invalid_Grant"), K::Transient);
    EXPECT_EQ(oauth::refresh_failure_kind(400, "invalid_scope"), K::Transient);
    EXPECT_EQ(oauth::refresh_failure_kind(401, std::nullopt), K::Transient);
}

// Writing emits six keys in fixed order, with null for each missing optional and the expiry
// converted to UTC with milliseconds. Reading ignores unknown keys, rejects missing required
// fields and duplicates, and for non-object input names only the JSON kind.
TEST(OAuthTokens, JsonWritesAllSixKeysAndReadsStrictly) {
    oauth::OAuthTokens t;
    t.access_token = "a";
    t.client_id = "c";
    t.token_url = "https://oauth2.example.com/token";
    EXPECT_EQ(oauth::to_json_text(t),
              R"({"access_token":"a","refresh_token":null,"expires_at":null,"client_id":"c","client_secret":null,"token_url":"https://oauth2.example.com/token"})");
    t.refresh_token = "r";
    t.client_secret = "s";
    // With the +02:00 offset, 14:00:00.500 local time is written back as 12:00:00.500Z.
    t.expires_at = *parse_rfc3339("2024-05-01T14:00:00.500+02:00");
    const std::string full =
        R"({"access_token":"a","refresh_token":"r","expires_at":"2024-05-01T12:00:00.500Z","client_id":"c","client_secret":"s","token_url":"https://oauth2.example.com/token"})";
    EXPECT_EQ(oauth::to_json_text(t), full);
    auto back = oauth::parse_oauth_tokens(full);
    EXPECT_EQ(oauth::to_json_text(back), full);

    auto minimal = oauth::parse_oauth_tokens(R"({"access_token":"a","client_id":"c","token_url":"u","extra":1})");
    EXPECT_FALSE(minimal.refresh_token);
    EXPECT_FALSE(minimal.expires_at);

    struct Bad {
        const char* text;
        const char* message;
    } bad[] = {
        {R"({"access_token":"a","client_id":"c"})", "missing field `token_url`"},
        {R"({"access_token":"a","access_token":"b","client_id":"c","token_url":"u"})", "duplicate field `access_token`"},
        {R"({"access_token":"a","client_id":"c","token_url":"u","expires_at":"soon"})",
         "invalid value: string \"soon\", expected an RFC 3339 date and time string"},
        // A password stored under the name by now, which happens to be JSON: its kind only, never its text.
        {"12345678", "invalid type: integer, expected struct OAuthTokens"},
        {R"("hunter22")", "invalid type: string, expected struct OAuthTokens"},
        {"[\"hunter22\"]", "invalid type: sequence, expected struct OAuthTokens"},
        {"true", "invalid type: boolean, expected struct OAuthTokens"},
    };
    for (const auto& b : bad) {
        try {
            oauth::parse_oauth_tokens(b.text);
            ADD_FAILURE() << b.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.full_message(), b.message);
        }
    }
}

// status_text pairs a code with its standard reason phrase, or with <unknown status code> when the
// code has none, as for 299.
TEST(Http, StatusTextsUseTheStandardReasonPhrase) {
    EXPECT_EQ(http::status_text(400), "400 Bad Request");
    EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(http::status_text(200), "200 OK");
    EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
}

// text decodes the body by the declared charset. ISO-8859-1 byte 0xE9 becomes UTF-8 é. Without a
// charset the invalid byte becomes U+FFFD. A quoted charset name is accepted, and with an unknown
// charset this valid UTF-8 body comes back unchanged.
TEST(Http, BodyTextFollowsTheDeclaredCharset) {
    http::Response r;
    r.body = "caf\xe9";
    r.content_type = "text/plain; charset=ISO-8859-1";
    EXPECT_EQ(r.text(), "caf\xc3\xa9");
    r.content_type = "application/json";
    EXPECT_EQ(r.text(), "caf\xef\xbf\xbd");
    r.content_type = "text/plain; charset=\"utf-8\"";
    r.body = "ok \xc3\xa9";
    EXPECT_EQ(r.text(), "ok \xc3\xa9");
    r.content_type = "text/plain; charset=no-such-charset";
    EXPECT_EQ(r.text(), "ok \xc3\xa9");
}
