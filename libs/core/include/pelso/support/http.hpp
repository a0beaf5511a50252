#pragma once

// A small blocking HTTP client over libcurl: one request per call, no redirects followed, only the
// allowed URL schemes, peers verified against the system's web roots. Call it from the blocking pool.

#include "pelso/support/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelso::http {

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    // The whole request, including the reply body.
    std::chrono::milliseconds total_timeout{30'000};
    // The longest time without any data moving once connected (the wait for the reply, or for each
    // further piece of its body).
    std::chrono::milliseconds read_timeout{15'000};
    // URL schemes a request may use, as a comma-separated list ("https", or "http,https").
    std::string allowed_schemes = "https";
    // Redirects followed, each within the allowed schemes; 0 returns a redirect as the reply. An
    // Authorization header is not carried to another host.
    long max_redirects = 0;
    // Test seam: PEM certificates to trust, for tests against their own local servers. Never set in
    // production, which trusts the system's web roots.
    std::optional<std::string> extra_trusted_roots_pem;
    // Fixed addresses for host names, "host:port:addr[,addr...]" (IPv6 in brackets): the connection goes
    // only to them while TLS still checks the certificate against the host name.
    std::vector<std::string> pinned_addresses;
    // Ignore the proxy settings of the environment (https_proxy, all_proxy, ...): a proxy would resolve
    // the host name again, undoing a pin.
    bool no_proxy = false;
    // Drop the reply body as it arrives instead of keeping it.
    bool discard_body = false;
    // The most of a reply body kept; a longer body ends the transfer with kind budget.
    std::optional<std::size_t> max_body_bytes;
};

struct Response {
    int status = 0;
    // The Content-Type header, or empty when the reply has none.
    std::string content_type;
    // The body as received (bytes).
    std::string body;

    // The body decoded with the charset the reply declares (UTF-8 when none or unknown), with invalid
    // sequences replaced by U+FFFD.
    std::string text() const;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// One POST with a body of the caller's media type.
struct PostRequest {
    std::string url;
    std::string content_type;
    std::string body;
    // Sent as "Authorization: Bearer <token>" (an empty token included). Never logged: the trace log
    // of the exchange shows the header's value redacted.
    std::optional<std::string_view> bearer_token;
};

// Receives a successful reply's body as it arrives (replies of other statuses are dropped unseen).
struct StreamHandlers {
    // Once, before the first piece: the announced length, when the reply states one.
    std::function<void(std::optional<std::uint64_t> content_length)> on_head;
    // Each piece of the body; false stops the transfer (an Error of kind cancelled).
    std::function<bool(std::string_view chunk)> on_chunk;
};

// application/x-www-form-urlencoded, fields in the given order.
std::string form_encode(const FormFields& fields);

// The standard reason phrase of a status code, or nullopt for a code without one.
std::optional<std::string_view> reason_phrase(int status);
// "400 Bad Request", or "599 <unknown status code>".
std::string status_text(int status);

// The URL as error texts show it: any user name and password before the host left out.
std::string url_for_display(std::string_view url);

// The error for a reply with status 400 to 599: "HTTP status client error (404 Not Found) for url
// (...)", or "server error" for 5xx; the kind is refused (authentication for 401 and 403).
Error status_error(int status, std::string_view url);

// What a streamed GET hands back while it runs. Any of them may throw to end the transfer: get_stream
// then throws that exception unchanged.
struct StreamCallbacks {
    // Once, when the head of the final reply (after any redirects) has arrived: its status.
    std::function<void(int status)> on_head;
    // Each piece of the body, in order, as it arrives.
    std::function<void(std::string_view bytes)> on_body;
    // About every `tick` while the transfer runs, the first at once, whether or not data moves.
    std::function<void()> on_tick;
    std::chrono::milliseconds tick{100};
};

class Client {
public:
    // Fails when the HTTP layer cannot be set up.
    explicit Client(ClientOptions options);

    // POSTs `fields` form-encoded. A reply of any status is returned; a failure to send or receive
    // (bad or refused URL, connection, TLS, a time limit) throws Error with the HTTP layer's text.
    Response post_form(const std::string& url, const FormFields& fields) const;

    // POSTs the request's body. A reply of any status is returned; a failure to send or receive throws
    // Error "error sending request for url (<url>)" with the HTTP layer's text as its cause, and the
    // kind timeout for a time limit, io otherwise.
    Response post(const PostRequest& request) const;

    // GETs `url` and answers the reply's status as soon as its head has arrived; the body is not read.
    // A failure to connect or a time limit throws as post() does.
    int get_status(const std::string& url, std::optional<std::string_view> bearer_token = std::nullopt) const;

    // GETs `url` and returns the reply of any status with its body (within max_body_bytes). Failures
    // throw as post() does.
    Response get(const std::string& url) const;

    // GETs `url`, handing a 2xx reply's body to `handlers` as it arrives, and answers the status.
    // Failures throw as post() does; a receiver that stops the transfer gives kind cancelled.
    int get_streamed(const std::string& url, const StreamHandlers& handlers) const;

    // GETs `url`, handing the reply to `callbacks` as it arrives (nothing of the body is kept). A failure
    // to send or receive throws Error "error sending request for url (<url>)" with the HTTP layer's text
    // as its cause: kind timeout when no data moved for the read timeout or the whole request took too
    // long, io otherwise. max_body_bytes and discard_body play no part.
    void get_stream(const std::string& url, const StreamCallbacks& callbacks) const;

    const ClientOptions& options() const { return options_; }

private:
    ClientOptions options_;
};

}  // namespace pelso::http
