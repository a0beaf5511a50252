#include "pelso/support/url.hpp"

#include <glib.h>

#include <memory>

namespace pelso {

namespace {

bool needs_host(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

bool is_forbidden_host_char(unsigned char c) {
    return c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' || c == '|' ||
           c == '`' || c == '{' || c == '}' || c == '#' || c == '?' || c == '/' || c == '@';
}

struct UriUnref {
    void operator()(GUri* u) const { g_uri_unref(u); }
};

}  // namespace

std::optional<Url> parse_absolute_url(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    std::string input(text);
    constexpr auto flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED |
                                                  G_URI_FLAGS_SCHEME_NORMALIZE);
    std::unique_ptr<GUri, UriUnref> uri(g_uri_parse(input.c_str(), flags, nullptr));
    if (!uri) return std::nullopt;

    Url url;
    url.scheme = g_uri_get_scheme(uri.get());
    const char* host = g_uri_get_host(uri.get());
    if (needs_host(url.scheme)) {
        if (!host || !*host) return std::nullopt;
        std::string lowered(host);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            // IPv6 literals keep their brackets' content; every other host must be one clean label run.
            if (host[0] != '[' && is_forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
        }
        url.host = lowered;
        std::unique_ptr<GUri, UriUnref> rebuilt(g_uri_build(
            flags, url.scheme.c_str(), g_uri_get_userinfo(uri.get()), lowered.c_str(), g_uri_get_port(uri.get()),
            g_uri_get_path(uri.get()), g_uri_get_query(uri.get()), g_uri_get_fragment(uri.get())));
        uri = std::move(rebuilt);
    } else if (host) {
        url.host = host;
    }
    char* s = g_uri_to_string(uri.get());
    url.serialized = s;
    g_free(s);
    return url;
}

}  // namespace pelso
