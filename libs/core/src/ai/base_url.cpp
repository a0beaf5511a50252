/*
 * Turns a user-entered AI provider address into a parsed URL with a specific error when it fails.
 * It also resolves endpoint paths against that URL with GLib's RFC 3986 resolver.
 */
#include "pelso/ai/ai.hpp"

#include "pelso/support/text.hpp"
#include <glib.h>

#include <cctype>
#include <memory>

namespace pelso::ai {

namespace {

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
bool has_scheme(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!text::is_ascii_alpha(text[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!text::is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

bool is_web_scheme(std::string_view text) {
    auto colon = text.find(':');
    // Called only after has_scheme, so a colon is present and the scheme is the text before it.
    const std::string scheme = text::ascii_lowercase(text.substr(0, colon));
    return scheme == "http" || scheme == "https";
}

struct GFreeDeleter {
    void operator()(char* p) const { g_free(p); }
};

}  // namespace

Url parse_base_url(std::string_view text) {
    // The full parser is tried first; the checks below only choose which error to report.
    if (auto url = parse_absolute_url(text)) return *url;
    if (!has_scheme(text)) throw Error("relative URL without a base", ErrorKind::invalid_input);
    if (is_web_scheme(text)) {
        auto rest = text.substr(text.find(':') + 1);
        if (rest.substr(0, 2) == "//" && (rest.size() == 2 || rest.find_first_of("/?#", 2) == 2))
            throw Error("empty host", ErrorKind::invalid_input);
    }
    throw Error("invalid URL", ErrorKind::invalid_input);
}

std::string resolve_endpoint(const Url& base, std::string_view path) {
    std::string relative(path);
    GError* error = nullptr;
    std::unique_ptr<char, GFreeDeleter> resolved(
        g_uri_resolve_relative(base.serialized.c_str(), relative.c_str(), G_URI_FLAGS_ENCODED, &error));
    if (!resolved) {
        std::string detail = error && error->message ? error->message : "invalid URL";
        if (error) g_error_free(error);
        throw Error(detail, ErrorKind::invalid_input);
    }
    // The string is copied out before the unique_ptr frees the GLib buffer with g_free.
    return resolved.get();
}

}  // namespace pelso::ai
