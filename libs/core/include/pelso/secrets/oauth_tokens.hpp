#pragma once

// Stored OAuth2 tokens of accounts created by earlier versions, and their refresh at the provider's
// token endpoint. No new tokens are ever obtained; only stored ones are refreshed.

#include "pelso/support/http.hpp"
#include "pelso/support/json.hpp"
#include "pelso/support/time.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelso::oauth {

// An access token that expires within this margin is refreshed before use.
inline constexpr std::chrono::seconds REFRESH_MARGIN{300};
// Time limits of the token request.
inline constexpr std::chrono::milliseconds TOKEN_CONNECT_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds TOKEN_REQUEST_TIMEOUT{30'000};
inline constexpr std::chrono::milliseconds TOKEN_READ_TIMEOUT{15'000};
// How much of a refusing server's reply may appear in an error message.
inline constexpr std::size_t REPLY_EXCERPT_BYTES = 200;

struct OAuthTokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<Timestamp> expires_at;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string token_url;

    // True when the access token expires at or before now + REFRESH_MARGIN.
    bool should_refresh() const { return should_refresh(now_utc()); }
    bool should_refresh(Timestamp now) const;

    // Refreshes in place with a client from oauth_client(options).
    void refresh(const http::ClientOptions& options);
    // Posts the refresh request with `client` and updates the record in place. Only the client
    // fields and the refresh token are sent, and only to an https token URL.
    void refresh_with_client(const http::Client& client);
};

// Token lifetimes beyond this are taken as this, so that now + lifetime stays representable.
inline constexpr std::chrono::seconds MAX_TOKEN_LIFETIME{std::chrono::years{100}};

// The token endpoint's reply.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_in;
};

enum class RefreshFailureKind { Permanent, Transient };

// Permanent for the error codes "invalid_grant" and "invalid_client", transient otherwise.
RefreshFailureKind refresh_failure_kind(int status, const std::optional<std::string>& error_code);

// The time limits of the token request (10 s connect, 30 s in all, 15 s without data), https only,
// no redirects.
http::ClientOptions oauth_client_options();
// A client with `options`; tests pass options whose trust and limits suit their local server.
http::Client oauth_client(const http::ClientOptions& options = oauth_client_options());

// Checks the reply's status and reads its body as a TokenResponse; a refusal fails with the permanent
// or transient message.
TokenResponse oauth_response(const http::Response& response, const OAuthTokens& sent);

// JSON: all six keys in declaration order, absent optionals as null, times in RFC 3339 with "Z".
json::Json to_json(const OAuthTokens& tokens);
std::string to_json_text(const OAuthTokens& tokens);
void read_value(const json::Json& value, OAuthTokens& out);
void read_value(const json::Json& value, TokenResponse& out);
// Reads stored token JSON; a failure carries the reader's error, never the text read.
OAuthTokens parse_oauth_tokens(std::string_view text);
TokenResponse parse_token_response(std::string_view text);

}  // namespace pelso::oauth
