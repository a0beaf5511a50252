#include "pelso/support/unicode.hpp"

namespace pelso {

namespace {

// Decodes the character at `pos`; returns its length, or 0 when the bytes there are not well-formed.
size_t decode_at(std::string_view s, size_t pos, char32_t& out) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    size_t len;
    char32_t c, min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (pos + len > s.size()) return 0;
    for (size_t i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    out = c;
    return len;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        char32_t c;
        size_t len = decode_at(text, pos, c);
        if (len == 0) return std::nullopt;
        out.push_back(c);
        pos += len;
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        char32_t c;
        size_t len = decode_at(text, pos, c);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0, pos = 0;
    while (pos < text.size()) {
        char32_t c;
        size_t len = decode_at(text, pos, c);
        if (len != 0 && is_unicode_white_space(c)) {
            if (pos > start) pieces.push_back(text.substr(start, pos - start));
            pos += len;
            start = pos;
        } else {
            pos += len == 0 ? 1 : len;
        }
    }
    if (pos > start) pieces.push_back(text.substr(start, pos - start));
    return pieces;
}

std::string_view trim_start_unicode_white_space(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t c;
        size_t len = decode_at(text, pos, c);
        if (len == 0 || !is_unicode_white_space(c)) break;
        pos += len;
    }
    return text.substr(pos);
}

std::string_view trim_unicode_white_space(std::string_view text) {
    text = trim_start_unicode_white_space(text);
    // Scan forward, remembering where the last non-white character ended.
    size_t end = 0;
    for (size_t pos = 0; pos < text.size();) {
        char32_t c;
        size_t len = decode_at(text, pos, c);
        if (len == 0) {
            pos += 1;
            end = pos;
            continue;
        }
        pos += len;
        if (!is_unicode_white_space(c)) end = pos;
    }
    return text.substr(0, end);
}

}  // namespace pelso
