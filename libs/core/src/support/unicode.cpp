/*
 * Trims and splits Unicode white space and lower-cases text, decoding with next_code_point.
 * decode_at turns a byte that starts no well-formed sequence into U+FFFD of length 1, which is not
 * white space, so such bytes stay in the text as part of a word. unicode_lowercase sends only
 * valid UTF-8 without NUL bytes to GLib and uses ASCII-only lower-casing for everything else.
 */
#include "pelso/support/unicode.hpp"

#include "pelso/support/utf8.hpp"

#include <glib.h>

#include <memory>

namespace pelso {

namespace {

// One code point at `pos` and its length; a byte that starts no well-formed sequence stands alone.
char32_t decode_at(std::string_view s, size_t pos, size_t& len) {
    size_t next = pos;
    if (auto cp = next_code_point(s, next)) {
        len = next - pos;
        return *cp;
    }
    len = 1;
    return 0xFFFD;
}

bool ws_at(std::string_view s, size_t pos, size_t& len) { return is_unicode_whitespace(decode_at(s, pos, len)); }

}  // namespace

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_start_unicode_whitespace(std::string_view s) {
    size_t pos = 0, len = 0;
    while (pos < s.size() && ws_at(s, pos, len)) pos += len;
    return s.substr(pos);
}

std::string_view trim_unicode_whitespace(std::string_view s) {
    s = trim_start_unicode_whitespace(s);
    // Walk forward, remembering where the last non-white-space character ended.
    size_t pos = 0, end = 0, len = 0;
    while (pos < s.size()) {
        bool ws = ws_at(s, pos, len);
        pos += len;
        // Example: "a" followed by U+00A0 (C2 A0) ends at 1, because the two-byte white-space code
        // point never moves end.
        if (!ws) end = pos;
    }
    return s.substr(0, end);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    size_t pos = 0, len = 0, start = std::string_view::npos;
    while (pos < s.size()) {
        bool ws = ws_at(s, pos, len);
        // A word ends at the first white-space code point after it; the last word may run to the
        // end of s.
        if (ws && start != std::string_view::npos) {
            out.push_back(s.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (!ws && start == std::string_view::npos) {
            start = pos;
        }
        pos += len;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string unicode_lowercase(std::string_view s) {
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // GLib's result ends at the first NUL, so input that holds a NUL takes the ASCII route; so
    // does a null result from GLib.
    if (ascii || !is_valid_utf8(s) || s.find('\0') != std::string_view::npos) return ascii_lowercase(s);
    std::unique_ptr<gchar, decltype(&g_free)> lowered(g_utf8_strdown(s.data(), static_cast<gssize>(s.size())),
                                                      &g_free);
    return lowered ? std::string(lowered.get()) : ascii_lowercase(s);
}

}  // namespace pelso
