/*
 * Handles a stored OAuth token set. It parses the set from stored JSON, decides when it is due,
 * refreshes it through a refresh_token grant over HTTPS and writes it back as JSON. Error paths
 * keep secrets out of messages: parser echoes are cut, a non-object is described only by its kind,
 * and a refusing server's reply is redacted and shortened. refresh_with_client feeds the server's
 * reply through oauth_response, which classifies failures or parses a TokenResponse.
 */
#include "pelso/secrets/oauth_tokens.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"

#include <algorithm>

namespace pelso::oauth {

namespace {

// The JSON parser quotes the bytes it stopped at ("last read: '...'"); in token JSON those can be
// pieces of a secret, so that part of its message is dropped.
Error without_echo(const Error& e) {
    std::vector<std::string> chain = e.chain();
    for (auto& m : chain) {
        // Each entry in the chain is cut at the parser's "; last read:" marker, e.g. "syntax
        // error; last read: 'abc'" becomes "syntax error".
        auto pos = m.find("; last read:");
        if (pos != std::string::npos) m.resize(pos);
    }
    // The first entry becomes the rebuilt error's message and the rest stay as its context chain,
    // with the kind kept.
    std::string head = chain.front();
    chain.erase(chain.begin());
    return Error(std::move(head), std::move(chain), e.kind());
}

// The kind of a JSON value, as the reader names it, without the value itself.
std::string kind_of(const json::Json& value) {
    switch (value.type()) {
        case json::Json::value_t::boolean: return "boolean";
        case json::Json::value_t::number_integer:
        case json::Json::value_t::number_unsigned: return "integer";
        case json::Json::value_t::number_float: return "floating point";
        case json::Json::value_t::string: return "string";
        case json::Json::value_t::array: return "sequence";
        case json::Json::value_t::object: return "map";
        // Null and any type not listed above are both reported as "null".
        default: return "null";
    }
}

template <class T>
T parse_json_record(std::string_view text) {
    try {
        return json::read_as<T>(json::parse_strict(text));
    } catch (const Error& e) {
        throw without_echo(e);
    }
}

// The search resumes after the inserted text, so a replacement that contains the needle is not
// matched again. For example, "abab" with needle "ab" becomes two "[redacted]" marks.
void replace_all(std::string& s, std::string_view needle, std::string_view with) {
    if (needle.empty()) return;
    for (auto pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + with.size()))
        s.replace(pos, needle.size(), with);
}

// A short, single-line piece of a refusing server's reply, with anything we sent it blanked out in
// case the server echoes the request.
std::string reply_excerpt(const std::string& body_text, const OAuthTokens& sent) {
    std::string text = body_text;
    for (const auto* secret : {&sent.refresh_token, &sent.client_secret})
        if (*secret && secret->value().size() >= 4) replace_all(text, **secret, "[redacted]");
    if (sent.access_token.size() >= 4) replace_all(text, sent.access_token, "[redacted]");
    for (auto& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    // The cut lands on a UTF-8 boundary at most REPLY_EXCERPT_BYTES long; "..." is added only when
    // something was dropped.
    auto cut = text::truncate_utf8(text, REPLY_EXCERPT_BYTES);
    if (cut.size() == text.size()) return text;
    return std::string(cut) + "...";
}

std::optional<std::string> error_code_of(const std::string& body_text) {
    try {
        // Only a JSON object with a string "error" member yields a code; a body that fails to
        // parse, or is any other shape, yields nullopt.
        auto v = json::Json::parse(body_text);
        if (v.is_object()) {
            auto it = v.find("error");
            if (it != v.end() && it->is_string()) return it->get<std::string>();
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

// Tokens with no expiry are never due. Otherwise they are due once the expiry is within
// REFRESH_MARGIN of now, the boundary included.
bool OAuthTokens::should_refresh(Timestamp now) const { return expires_at && *expires_at <= now + REFRESH_MARGIN; }

// The HTTP status is ignored. Only the error codes invalid_grant and invalid_client count as
// permanent; everything else, including no code, is transient.
RefreshFailureKind refresh_failure_kind(int /*status*/, const std::optional<std::string>& error_code) {
    if (error_code && (*error_code == "invalid_grant" || *error_code == "invalid_client"))
        return RefreshFailureKind::Permanent;
    return RefreshFailureKind::Transient;
}

http::ClientOptions oauth_client_options() {
    http::ClientOptions o;
    o.connect_timeout = TOKEN_CONNECT_TIMEOUT;
    o.total_timeout = TOKEN_REQUEST_TIMEOUT;
    o.read_timeout = TOKEN_READ_TIMEOUT;
    o.allowed_schemes = "https";
    return o;
}

http::Client oauth_client(const http::ClientOptions& options) {
    http::ClientOptions o = options;
    // The request carries the refresh token and client secret: never over plain HTTP.
    o.allowed_schemes = "https";
    return http::Client(std::move(o));
}

TokenResponse oauth_response(const http::Response& response, const OAuthTokens& sent) {
    std::string text = response.text();
    // Any status from 200 to 299 is accepted.
    if (response.status < 200 || response.status > 299) {
        auto code = error_code_of(text);
        // A permanent refusal becomes an authentication error with a redacted excerpt. A transient
        // one becomes a refused error carrying only the status, with no body text.
        if (refresh_failure_kind(response.status, code) == RefreshFailureKind::Permanent)
            throw Error("OAuth authentication failed (" + http::status_text(response.status) +
                            "): " + reply_excerpt(text, sent),
                        ErrorKind::authentication);
        throw Error("OAuth token refresh failed (" + http::status_text(response.status) + ")", ErrorKind::refused);
    }
    return with_context("OAuth token response was invalid", [&] { return parse_token_response(text); });
}

void OAuthTokens::refresh(const http::ClientOptions& options) { refresh_with_client(oauth_client(options)); }

void OAuthTokens::refresh_with_client(const http::Client& client) {
    if (!refresh_token)
        throw Error("OAuth authentication failed: access token expired and no refresh token is available",
                    ErrorKind::authentication);
    http::FormFields fields{{"client_id", client_id}, {"grant_type", "refresh_token"}, {"refresh_token", *refresh_token}};
    // client_secret is sent only when one is stored.
    if (client_secret) fields.emplace_back("client_secret", *client_secret);
    auto response = client.post_form(token_url, fields);
    // *this is passed so the secrets just sent can be redacted from a quoted reply.
    TokenResponse reply = oauth_response(response, *this);

    access_token = std::move(reply.access_token);
    // If the server returns no new refresh token, the old one is kept.
    if (reply.refresh_token) refresh_token = std::move(reply.refresh_token);
    if (reply.expires_in) {
        // Clamped to plus or minus MAX_TOKEN_LIFETIME. E.g. expires_in 3600 gives now plus one
        // hour if that is within the cap, while a negative value sets a past expiry that makes
        // should_refresh true again.
        auto lifetime = std::clamp(std::chrono::seconds(*reply.expires_in), -MAX_TOKEN_LIFETIME, MAX_TOKEN_LIFETIME);
        expires_at = now_utc() + lifetime;
    } else {
        // Without expires_in the expiry is cleared, so should_refresh stays false until a later
        // refresh sets one.
        expires_at.reset();
    }
}

json::Json to_json(const OAuthTokens& t) {
    json::Json j = json::Json::object();
    j["access_token"] = t.access_token;
    j["refresh_token"] = json::optional_value(t.refresh_token);
    // An absent expiry is written as null.
    j["expires_at"] = t.expires_at ? json::Json(format_json_time(*t.expires_at)) : json::Json(nullptr);
    j["client_id"] = t.client_id;
    j["client_secret"] = json::optional_value(t.client_secret);
    j["token_url"] = t.token_url;
    return j;
}

std::string to_json_text(const OAuthTokens& tokens) { return json::dump(to_json(tokens)); }

void read_value(const json::Json& value, OAuthTokens& out) {
    // A missing required member throws; optional ones become nullopt.
    json::ObjectReader r(value, "OAuthTokens");
    out.access_token = r.required<std::string>("access_token");
    out.refresh_token = r.optional<std::string>("refresh_token");
    out.expires_at = r.optional<Timestamp>("expires_at");
    out.client_id = r.required<std::string>("client_id");
    out.client_secret = r.optional<std::string>("client_secret");
    out.token_url = r.required<std::string>("token_url");
}

void read_value(const json::Json& value, TokenResponse& out) {
    json::ObjectReader r(value, "TokenResponse");
    out.access_token = r.required<std::string>("access_token");
    out.refresh_token = r.optional<std::string>("refresh_token");
    out.expires_in = r.optional<std::int64_t>("expires_in");
}

OAuthTokens parse_oauth_tokens(std::string_view text) {
    json::Json value;
    try {
        value = json::parse_strict(text);
    } catch (const Error& e) {
        throw without_echo(e);
    }
    // The row may hold a password by now (the account switched login method): a password that happens
    // to be JSON, such as a number, must not be quoted back in the message.
    if (!value.is_object()) throw Error("invalid type: " + kind_of(value) + ", expected struct OAuthTokens", ErrorKind::invalid_input);
    return json::read_as<OAuthTokens>(value);
}

TokenResponse parse_token_response(std::string_view text) { return parse_json_record<TokenResponse>(text); }

}  // namespace pelso::oauth
