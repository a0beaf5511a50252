/*
 * Decodes UTF-8 one code point at a time and builds validation, lossy repair and lowercasing on
 * top of that decoder. next_code_point moves a caller-held byte index forward only when a sequence
 * is well formed. is_valid_utf8 runs it to the end of the text. utf8_lossy copies each decoded
 * sequence unchanged and turns each failed stretch into U+FFFD. utf8_to_lower hands GLib's
 * g_utf8_strdown text that is already valid UTF-8.
 */
#include "pelso/support/utf8.hpp"

#include <glib.h>

namespace pelso {

// Returns nullopt both at the end of the text and on a malformed sequence, and leaves pos
// unchanged in either case.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    // 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms. Leads above
    // 0xF4 are left out because they would encode values past U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // A sequence cut short by the end of the text fails as a whole.
    if (pos + len > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // min rejects overlong forms. For example, E0 80 80 decodes to 0, which is below 0x800. Values
    // from D800 to DFFF are surrogates and are rejected too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    pos += len;
    return cp;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size())
        if (!next_code_point(text, pos)) return false;
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        if (next_code_point(text, pos)) {
            out.append(text.substr(start, pos - start));
            continue;
        }
        // One replacement per maximal prefix of a well-formed sequence, the rule browsers follow.
        unsigned char b0 = static_cast<unsigned char>(text[pos]);
        // need is the count of continuation bytes still expected. A lead byte outside the three
        // ranges keeps need at 0, so only that one byte is replaced.
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
        else if (b0 >= 0xE0 && b0 <= 0xEF) need = 2, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        else if (b0 >= 0xF0 && b0 <= 0xF4) need = 3, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        // Example: for ED A0 80, A0 is above 9F, so only ED is taken here. A0 and 80 then fail on
        // their own, which gives three replacements in total.
        ++pos;
        for (std::size_t i = 0; i < need && pos < text.size(); ++i) {
            unsigned char b = static_cast<unsigned char>(text[pos]);
            if (b < lo || b > hi) break;
            // Only the second byte has the narrowed range. Later bytes only need 80–BF.
            lo = 0x80, hi = 0xBF;
            ++pos;
        }
        out.append("\xEF\xBF\xBD");
    }
    return out;
}

std::string utf8_to_lower(std::string_view text) {
    // Valid input is copied as is, so only invalid input goes through repair.
    std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
    // The returned buffer belongs to the caller and is released with g_free once it has been
    // copied.
    gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
    std::string out(lowered);
    g_free(lowered);
    return out;
}

}  // namespace pelso
