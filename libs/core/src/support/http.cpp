/*
 * Wraps libcurl as an HTTP client offering form and raw POSTs and three GETs: one that stops at
 * the reply's head, one that keeps the whole body, and one that streams the body to handlers. A
 * fourth GET uses the multi interface and also calls a tick callback while the network is quiet.
 * Each request gets a fresh easy handle; configure applies the shared options, and a Transfer
 * record lets the body, header and progress callbacks enforce size and idle limits. perform turns
 * what those callbacks recorded into a TransferFailure, which the public calls raise as an Error
 * with credentials stripped from the URL.
 */
#include "pelso/support/http.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/secret_text.hpp"
#include "pelso/support/text.hpp"

#include <spdlog/spdlog.h>

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace pelso::http {

namespace {

// curl_global_init runs once per process, from whichever thread gets here first. Its result is
// kept, so after a failed setup every later call throws again.
void global_init() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK) throw Error(std::string("HTTP client could not be set up: ") + curl_easy_strerror(rc));
}

// Frees the easy handle on every exit path, thrown errors included.
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Holds the state one transfer shares with its callbacks; perform reads the flags after curl
// returns to tell which limit stopped the transfer.
struct Transfer {
    std::string body;
    // Zero until set; perform and get_stream copy options.read_timeout into it.
    std::chrono::milliseconds read_timeout{0};
    std::chrono::steady_clock::time_point last_activity;
    // -1 makes the first progress call count as movement, since the counts start at zero.
    curl_off_t seen = -1;
    bool stalled = false;
    // Body bytes are accepted and dropped. This is checked before the stream, so it takes
    // precedence over streaming too.
    bool discard = false;
    // No limit when empty.
    std::optional<std::size_t> max_body;
    bool too_large = false;
    // Stop at the first byte of the body: only the status is wanted.
    bool head_only = false;
    bool head_done = false;
    // A streamed body goes to the handlers instead of `body`.
    CURL* easy = nullptr;
    const StreamHandlers* stream = nullptr;
    bool stream_head_seen = false;
    bool stream_wanted = false;
    bool stream_stopped = false;
};

// The reply's status and announced length, once its head has arrived.
void stream_head(Transfer& t) {
    // Called from the body callback and again after the transfer, so the flag makes it run only
    // once.
    if (t.stream_head_seen) return;
    t.stream_head_seen = true;
    long status = 0;
    // curl reports the code of the last reply received.
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    // -1 means no length was announced, and on_head then gets nullopt.
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // Only a successful reply's body is the resource; an error page is dropped.
    t.stream_wanted = status >= 200 && status < 300;
    if (t.stream_wanted && t.stream->on_head)
        t.stream->on_head(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
}

// curl's write callback for perform. Returning less than the byte count fails the transfer with a
// write error; perform tells the causes apart by head_done, too_large and stream_stopped.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->head_only) {
        t->head_done = true;
        // perform turns this deliberate write error back into success.
        return 0;
    }
    if (t->discard) return size * count;
    if (t->stream) {
        stream_head(*t);
        if (!t->stream_wanted) return size * count;
        // on_chunk is called without a check, so a streamed GET needs it set. A false return from
        // it stops the transfer.
        if (!t->stream->on_chunk(std::string_view(data, size * count))) {
            t->stream_stopped = true;
            return 0;
        }
        return size * count;
    }
    // For example, with a 10-byte limit, 8 bytes kept and a 4-byte chunk, 12 > 10, so none of the
    // chunk is kept and the transfer stops.
    if (t->max_body && t->body.size() + size * count > *t->max_body) {
        // Anything but the full count makes curl stop the transfer.
        t->too_large = true;
        return 0;
    }
    t->body.append(data, size * count);
    return size * count;
}

// Aborts a transfer on which no byte moved for the read timeout; curl calls this about once a second
// while idle.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    // Downloaded and uploaded counts are summed, so a change in either one resets the idle clock.
    if (dlnow + ulnow != t->seen) {
        t->seen = dlnow + ulnow;
        t->last_activity = now;
        return 0;
    }
    if (now - t->last_activity > t->read_timeout) {
        // stalled lets perform report a timeout instead of curl's own abort text. For example, a
        // 30000 ms limit is passed once the counts have stayed the same for more than 30 s.
        t->stalled = true;
        return 1;
    }
    return 0;
}

// Returns the charset parameter lowercased, with quotes removed, or empty if there is none.
// Lowercasing first lets "Charset=" match; for example, `text/html; Charset="ISO-8859-1"` gives
// iso-8859-1.
std::string charset_of(std::string_view content_type) {
    std::string ct = text::ascii_lowercase(content_type);
    auto pos = ct.find("charset=");
    if (pos == std::string::npos) return {};
    std::string value = ct.substr(pos + 8);
    auto end = value.find_first_of("; \t");
    if (end != std::string::npos) value.resize(end);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

// Converts with iconv, replacing what cannot be read by U+FFFD; nullopt when the charset is unknown.
std::optional<std::string> convert_to_utf8(const std::string& charset, std::string_view bytes) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    // An unknown charset makes iconv_open fail, and text() then falls back to the raw bytes.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    // iconv takes non-const input pointers, so the bytes are copied.
    std::string in(bytes);
    char* inp = in.data();
    size_t inleft = in.size();
    char buf[4096];
    while (inleft > 0) {
        char* outp = buf;
        size_t outleft = sizeof buf;
        size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
        out.append(buf, static_cast<size_t>(outp - buf));
        // E2BIG only means the buffer filled up. What was converted is already appended, so the
        // loop goes on with an empty buffer.
        if (rc == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // An invalid or truncated sequence: replace one byte and go on.
            out += "\xEF\xBF\xBD";
            ++inp;
            --inleft;
            // Resets the converter's shift state before conversion continues past the skipped
            // byte.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace

// Unless the charset is missing or UTF-8, the body is converted first, and an unknown charset
// falls back to the raw bytes. Either way, utf8_lossy produces the result.
std::string Response::text() const {
    std::string cs = charset_of(content_type);
    if (!cs.empty() && cs != "utf-8" && cs != "utf8") {
        if (auto converted = convert_to_utf8(cs, body)) return text::utf8_lossy(*converted);
    }
    return text::utf8_lossy(body);
}

// Encodes the pairs in the given order, joined by '&'. Letters, digits and -._* stay, a space
// becomes '+', and every other byte becomes %XX in upper-case hex; for example, "a b&c" becomes
// "a+b%26c". No fields give an empty string.
std::string form_encode(const FormFields& fields) {
    auto encode = [](std::string_view s) {
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : s) {
            if (text::is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '*') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += encode(k);
        out += '=';
        out += encode(v);
    }
    return out;
}

// Returns nullopt for any code not listed.
std::optional<std::string_view> reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

// For example, 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string status_text(int status) {
    std::string digits = std::to_string(status);
    if (auto reason = reason_phrase(status)) return digits + " " + std::string(*reason);
    return digits + " <unknown status code>";
}

// Library setup happens before any request can be made, so a failing setup throws here.
Client::Client(ClientOptions options) : options_(std::move(options)) { global_init(); }

namespace {

// Header lines of the exchange as the trace log shows them: credentials and cookies redacted.
std::string redacted_header_line(std::string_view line) {
    // Header names are compared in lowercase. The name is kept as sent and only the value is
    // hidden.
    static constexpr std::string_view kSensitive[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name = text::ascii_lowercase(line.substr(0, colon));
        for (auto sensitive : kSensitive)
            if (name == sensitive) return std::string(line.substr(0, colon)) + ": [redacted]";
    }
    return std::string(line);
}

// Installed only when trace logging is on. Only header lines are logged, not bodies or TLS data; a
// block can hold several lines, each split at line feeds with a trailing carriage return dropped
// and empty lines skipped.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void*) {
    if (type != CURLINFO_HEADER_OUT && type != CURLINFO_HEADER_IN) return 0;
    const char* direction = type == CURLINFO_HEADER_OUT ? ">" : "<";
    std::string_view text(data, size);
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) spdlog::trace("HTTP {} {}", direction, redacted_header_line(line));
    }
    return 0;
}

// A header arriving is data moving, for the read limit.
size_t on_header(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->last_activity = std::chrono::steady_clock::now();
    // The full count is returned, so no header stops the transfer.
    return size * count;
}

// The request headers; the list's copies of a bearer token are wiped before they are freed.
struct Headers {
    curl_slist* list = nullptr;
    void add(const std::string& line) {
        // On failure the list stays as it was, so the destructor can still free it.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) throw Error("HTTP client could not be set up");
        list = grown;
    }
    ~Headers() {
        for (curl_slist* l = list; l; l = l->next) wipe_bytes(l->data, std::strlen(l->data));
        curl_slist_free_all(list);
    }
};

// Why a transfer failed, before each public call words it.
struct TransferFailure {
    std::string detail;
    ErrorKind kind;
};

// Sets how a GET without a body treats the reply: stop at its head, keep its body, or pass the
// body to the stream handlers.
enum class GetMode { head_only, whole, streamed };

// The settings every request shares: schemes, redirects, TLS, time limits, the read-limit watch,
// headers, pins and proxy. `pins` must live as long as the transfer.
void configure(CURL* c, const ClientOptions& options, const std::string& url, char* errbuf, Transfer& t,
               Headers& headers, Headers& pins) {
    // errbuf and t belong to the caller, and curl uses both until the transfer ends; errbuf
    // receives curl's own failure text.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals, as suits a process with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Both the first URL and every redirect target are limited to the allowed schemes.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.allowed_schemes.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options.allowed_schemes.c_str());
    // With max_redirects at 0, redirects are not followed and the 3xx reply is returned as is.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
    // Credentials are not passed on to a different host after a redirect.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    // Progress reporting must be on, or curl never calls on_progress and the read limit goes
    // unwatched.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    if (spdlog::should_log(spdlog::level::trace)) {
        curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
        curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    }
    for (const auto& entry : options.pinned_addresses) pins.add(entry);
    // Each entry is a CURLOPT_RESOLVE line that pins a host and port to an address. curl keeps
    // using the list, so pins must outlive the transfer.
    if (pins.list) curl_easy_setopt(c, CURLOPT_RESOLVE, pins.list);
    // An empty proxy turns proxies off, whatever the environment says.
    if (options.no_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (options.extra_trusted_roots_pem) {
        // CURL_BLOB_COPY makes curl copy the PEM, so the local blob may go out of scope.
        curl_blob blob{const_cast<char*>(options.extra_trusted_roots_pem->data()),
                       options.extra_trusted_roots_pem->size(), CURL_BLOB_COPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
}

// One POST; a transfer failure is returned, a reply of any status is stored in `out`.
// A null body is a GET: one that stops once the reply's head has arrived, keeps the body, or streams it.
std::optional<TransferFailure> perform(const ClientOptions& options, const std::string& url, const std::string* body,
                                       Headers& headers, Response& out, GetMode get_mode = GetMode::head_only,
                                       const StreamHandlers* stream = nullptr) {
    // Each call builds a new handle, so no setting is kept between requests.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw Error("HTTP client could not be set up");
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t;
    t.read_timeout = options.read_timeout;
    t.last_activity = std::chrono::steady_clock::now();
    // discard and max_body come from the options. The stream is set only in streamed mode.
    t.discard = options.discard_body;
    t.max_body = options.max_body_bytes;
    t.easy = c;
    t.stream = get_mode == GetMode::streamed ? stream : nullptr;
    // No "Expect: 100-continue" round trip.
    headers.add("Expect:");

    Headers pins;  // not headers: CURLOPT_RESOLVE takes the same list type
    configure(c, options, url, errbuf, t, headers, pins);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // curl does not copy POSTFIELDS, so body must stay alive until curl_easy_perform returns,
    // which it does within this call.
    if (body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        // A plain GET stops at the first body byte unless the whole or streamed mode was
        // requested.
        t.head_only = get_mode == GetMode::head_only;
    }
    CURLcode rc = curl_easy_perform(c);
    // Head-only mode's deliberate write error counts as success.
    if (rc == CURLE_WRITE_ERROR && t.head_done) rc = CURLE_OK;
    if (rc != CURLE_OK) {
        // The causes the callbacks recorded are checked first, since curl reports them only as
        // generic abort or write errors.
        if (t.stalled)
            return TransferFailure{"no data received for " + std::to_string(options.read_timeout.count()) + " ms",
                                   ErrorKind::timeout};
        if (t.too_large)
            return TransferFailure{"reply body larger than " + std::to_string(*t.max_body) + " bytes", ErrorKind::budget};
        if (t.stream_stopped) return TransferFailure{"transfer stopped by the receiver", ErrorKind::cancelled};
        // curl's buffer, when filled, is more specific than the generic text for the code.
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return TransferFailure{std::move(detail),
                               rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::io};
    }
    // A body-less reply still reports its head.
    if (t.stream) stream_head(t);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Any status is stored; judging it is left to the caller, for example with status_error.
    out.status = static_cast<int>(status);
    char* ct = nullptr;
    // The content type belongs to the handle, so it is copied before the handle is freed.
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) out.content_type = ct;
    // Empty in head-only, discard and streamed modes.
    out.body = std::move(t.body);
    return std::nullopt;
}


// A streamed GET's state shared with curl's body callback. An exception of a callback is kept here and
// the transfer stopped; get_stream throws it once curl has returned.
struct Stream {
    CURL* easy = nullptr;
    const StreamCallbacks* callbacks = nullptr;
    bool head_seen = false;
    std::exception_ptr failure;

    // The head of the final reply is in once its body starts (curl passes no redirect's body on) or,
    // for an empty body, once the transfer is over.
    void head() {
        if (head_seen) return;
        head_seen = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (callbacks->on_head) callbacks->on_head(static_cast<int>(status));
    }
};

// Exceptions must not cross curl's C frames, so they are caught here and rethrown by get_stream.
size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Stream*>(user);
    try {
        s->head();
        if (s->callbacks->on_body) s->callbacks->on_body(std::string_view(data, size * count));
        return size * count;
    } catch (...) {
        s->failure = std::current_exception();
        return 0;  // anything but the full count stops the transfer
    }
}

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

// The failure's detail goes into the message itself, and no URL is shown.
Response Client::post_form(const std::string& url, const FormFields& fields) const {
    Headers headers;
    // The media type stated explicitly.
    headers.add("Content-Type: application/x-www-form-urlencoded");
    Response r;
    const std::string body = form_encode(fields);
    if (auto failure = perform(options_, url, &body, headers, r))
        throw Error("HTTP request failed: " + failure->detail, failure->kind);
    return r;
}

Response Client::post(const PostRequest& request) const {
    Headers headers;
    headers.add("Content-Type: " + request.content_type);
    if (request.bearer_token) {
        std::string line;
        // 22 is the length of "Authorization: Bearer ". Reserving up front keeps the appends from
        // reallocating, which would leave an unwiped copy of the token in freed memory.
        line.reserve(22 + request.bearer_token->size());
        line.append("Authorization: Bearer ").append(*request.bearer_token);
        headers.add(line);
        // curl_slist_append keeps its own copy, which the Headers destructor wipes; this local
        // copy is wiped now.
        wipe_bytes(line.data(), line.size());
    }
    Response r;
    if (auto failure = perform(options_, request.url, &request.body, headers, r))
        throw Error("error sending request for url (" + url_for_display(request.url) + ")", {failure->detail},
                    failure->kind);
    return r;
}

// A GET that stops once the head arrives; any status is returned and none is thrown.
int Client::get_status(const std::string& url, std::optional<std::string_view> bearer_token) const {
    Headers headers;
    if (bearer_token) {
        std::string line;
        line.reserve(22 + bearer_token->size());
        line.append("Authorization: Bearer ").append(*bearer_token);
        headers.add(line);
        wipe_bytes(line.data(), line.size());
    }
    Response r;
    if (auto failure = perform(options_, url, nullptr, headers, r))
        throw Error("error sending request for url (" + url_for_display(url) + ")", {failure->detail}, failure->kind);
    return r.status;
}

// Keeps the whole body, within max_body_bytes and subject to discard_body.
Response Client::get(const std::string& url) const {
    Headers headers;
    Response r;
    if (auto failure = perform(options_, url, nullptr, headers, r, GetMode::whole))
        throw Error("error sending request for url (" + url_for_display(url) + ")", {failure->detail}, failure->kind);
    return r;
}

// Only a 2xx reply's body reaches the handlers; the status is returned either way.
int Client::get_streamed(const std::string& url, const StreamHandlers& handlers) const {
    Headers headers;
    Response r;
    if (auto failure = perform(options_, url, nullptr, headers, r, GetMode::streamed, &handlers))
        throw Error("error sending request for url (" + url_for_display(url) + ")", {failure->detail}, failure->kind);
    return r.status;
}

// Needs no Response: max_body_bytes and discard_body do not apply here, and t serves only the read
// limit through configure's progress callback.
void Client::get_stream(const std::string& url, const StreamCallbacks& callbacks) const {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw Error("HTTP client could not be set up");
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t;
    t.read_timeout = options_.read_timeout;
    t.last_activity = std::chrono::steady_clock::now();
    Headers headers;
    Headers pins;
    configure(c, options_, url, errbuf, t, headers, pins);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    Stream stream;
    stream.easy = c;
    stream.callbacks = &callbacks;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_stream_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &stream);
    if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) throw Error("HTTP client could not be set up");

    // The multi interface lets the loop wake on its own tick while the network is silent.
    auto next_tick = std::chrono::steady_clock::now();
    int running = 1;
    while (running) {
        // Advances the transfer as far as it can without blocking; a multi error leaves running
        // set.
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        // A callback failure ends the loop at once, and the exception is rethrown after cleanup.
        if (stream.failure) break;
        auto now = std::chrono::steady_clock::now();
        if (now >= next_tick) {
            // A tick runs on the first pass, then every callbacks.tick.
            next_tick = now + callbacks.tick;
            if (callbacks.on_tick) {
                try {
                    callbacks.on_tick();
                } catch (...) {
                    stream.failure = std::current_exception();
                    break;
                }
            }
        }
        if (!running) break;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count();
        // Waits for socket activity until the next tick is due, for at least 1 ms; for example,
        // with 250 ms left it sleeps up to 250 ms.
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(wait, 1)), nullptr);
    }
    CURLcode rc = CURLE_OK;
    int left = 0;
    // Takes the finished transfer's result, which stays CURLE_OK if none is reported.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    // Detached before the handles are freed.
    curl_multi_remove_handle(multi.get(), c);
    // A callback's exception takes precedence over any transfer error.
    if (stream.failure) std::rethrow_exception(stream.failure);
    auto failed = [&](std::string detail, ErrorKind kind) {
        return Error("error sending request for url (" + url_for_display(url) + ")", {std::move(detail)}, kind);
    };
    // Still running here means the loop was left on a multi error.
    if (running) throw failed("the transfer could not go on", ErrorKind::io);
    if (rc != CURLE_OK) {
        if (t.stalled)
            throw failed("no data received for " + std::to_string(options_.read_timeout.count()) + " ms",
                         ErrorKind::timeout);
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        throw failed(std::move(detail), rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::io);
    }
    // Reports the head for a reply with no body; a reply with a body has already done so.
    stream.head();
}

std::string url_for_display(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    auto authority_start = scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_start);
    auto authority = url.substr(authority_start, authority_end == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : authority_end - authority_start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, authority_start)) + std::string(url.substr(authority_start + at + 1));
}

Error status_error(int status, std::string_view url) {
    // Any status under 500, 3xx included, is called a client error. 401 and 403 get the
    // authentication kind and the rest get refused; for example, 503 gives "HTTP status server
    // error (503 Service Unavailable) for url (…)".
    const char* side = status >= 500 ? "server" : "client";
    return Error("HTTP status " + std::string(side) + " error (" + status_text(status) + ") for url (" +
                     url_for_display(url) + ")",
                 status == 401 || status == 403 ? ErrorKind::authentication : ErrorKind::refused);
}

}  // namespace pelso::http
