#include "pelso/support/http.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/utf8.hpp"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <memory>
#include <mutex>

namespace pelso::http {

namespace {

void global_init() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK) throw Error(std::string("HTTP client could not be set up: ") + curl_easy_strerror(rc));
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
    std::string body;
    bool discard = false;
    std::chrono::milliseconds read_timeout;
    std::chrono::steady_clock::time_point last_activity;
    curl_off_t seen = -1;
    bool stalled = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->discard) t->body.append(data, size * count);
    return size * count;
}

// Aborts a transfer on which no byte moved for the read timeout; curl calls this about once a second
// while idle.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    if (dlnow + ulnow != t->seen) {
        t->seen = dlnow + ulnow;
        t->last_activity = now;
        return 0;
    }
    if (now - t->last_activity > t->read_timeout) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string charset_of(std::string_view content_type) {
    std::string ct = lower(content_type);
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
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::string in(bytes);
    char* inp = in.data();
    size_t inleft = in.size();
    char buf[4096];
    while (inleft > 0) {
        char* outp = buf;
        size_t outleft = sizeof buf;
        size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
        out.append(buf, static_cast<size_t>(outp - buf));
        if (rc == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // An invalid or truncated sequence: replace one byte and go on.
            out += "\xEF\xBF\xBD";
            ++inp;
            --inleft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace

std::string Response::text() const {
    std::string cs = charset_of(content_type);
    if (!cs.empty() && cs != "utf-8" && cs != "utf8") {
        if (auto converted = convert_to_utf8(cs, body)) return utf8_lossy(*converted);
    }
    return utf8_lossy(body);
}

std::string form_encode(const FormFields& fields) {
    auto encode = [](std::string_view s) {
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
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

std::string status_text(int status) {
    std::string digits = std::to_string(status);
    if (auto reason = reason_phrase(status)) return digits + " " + std::string(*reason);
    return digits + " <unknown status code>";
}

Client::Client(ClientOptions options) : options_(std::move(options)) { global_init(); }

Response Client::post_form(const std::string& url, const FormFields& fields) const {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw Error("HTTP client could not be set up");
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t{{}, options_.discard_body, options_.read_timeout, std::chrono::steady_clock::now()};
    std::string body = form_encode(fields);
    // No "Expect: 100-continue" round trip, and the media type stated explicitly.
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options_.allowed_schemes.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options_.allowed_schemes.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    std::unique_ptr<curl_slist, SlistDeleter> pins;
    for (const auto& entry : options_.pinned_addresses) pins.reset(curl_slist_append(pins.release(), entry.c_str()));
    if (pins) curl_easy_setopt(c, CURLOPT_RESOLVE, pins.get());
    // An empty proxy turns proxies off, whatever the environment says.
    if (options_.no_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (options_.extra_trusted_roots_pem) {
        curl_blob blob{const_cast<char*>(options_.extra_trusted_roots_pem->data()),
                       options_.extra_trusted_roots_pem->size(), CURL_BLOB_COPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        if (t.stalled)
            throw Error("HTTP request failed: no data received for " +
                        std::to_string(options_.read_timeout.count()) + " ms");
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        throw Error("HTTP request failed: " + detail);
    }
    Response r;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    r.status = static_cast<int>(status);
    char* ct = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) r.content_type = ct;
    r.body = std::move(t.body);
    return r;
}

}  // namespace pelso::http
