/*
 * Implements ASCII and UTF-8 text helpers: case-insensitive search, validation, lossy repair,
 * decoding and encoding of single scalar values, a white-space test and trimming. Every decoding
 * step goes through valid_sequence_length, which rejects overlong forms, surrogates and values
 * above U+10FFFF. Validation, repair and next_code_point therefore agree on which bytes are valid.
 * trim uses next_code_point and is_unicode_space from both ends.
 */
#include "mail/mime/text_util.hpp"

namespace pelso::mime::text {

// An empty needle matches anything, an empty haystack included; the scan tries every offset and
// folds ASCII letters only.
bool icontains(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    if (haystack.size() < needle.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (iequals(haystack.substr(i, needle.size()), needle)) return true;
    return false;
}

namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 when the bytes there are not one.
std::size_t valid_sequence_length(std::string_view s, std::size_t pos) {
    // `pos` must be below s.size(): the lead byte is read without a bounds check.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    if (c < 0x80) return 1;
    std::size_t len;
    char32_t min;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        // Continuation bytes 80–BF and bytes F8–FF cannot start a sequence.
        return 0;
    }
    // A sequence cut short by the end of the input is invalid.
    if (pos + len > s.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(pos + i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(pos + i) & 0x3F);
    }
    // Examples: C0 80 decodes to 0, below 0x80, so it is overlong; ED A0 80 is U+D800, a
    // surrogate; F4 90 80 80 is 0x110000, out of range.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t len = valid_sequence_length(s, pos);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

// Each invalid byte is replaced on its own: a trailing E2 82 becomes two U+FFFD, because E2 fails
// as a truncated lead byte and 82 fails as a continuation byte.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t len = valid_sequence_length(s, pos);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++pos;
        } else {
            out.append(s.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

// Like utf8_lossy, an invalid byte advances `pos` by one and yields U+FFFD; `pos` must be below
// s.size().
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    std::size_t len = valid_sequence_length(s, pos);
    if (len == 0) {
        ++pos;
        return 0xFFFD;
    }
    auto c = static_cast<unsigned char>(s[pos]);
    // The value is decoded again here because valid_sequence_length returns only the length.
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    pos += len;
    return cp;
}

// The byte count follows from magnitude alone: U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Zero-width space U+200B is not in this set.
bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// An invalid byte decodes to U+FFFD, which is not white space, so trimming from the front stops at
// it.
std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t pos = start;
        char32_t cp = next_code_point(s, pos);
        if (!is_unicode_space(cp)) break;
        start = pos;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last scalar value.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
        // The walk back passes at most three continuation bytes and never goes before `start`.
        std::size_t pos = begin;
        char32_t cp = next_code_point(s, pos);
        // `pos != end` means the bytes from `begin` are not exactly one valid sequence ending at
        // `end`.
        if (pos != end) {
            // Not one valid sequence: only an ASCII space byte may go.
            auto last = static_cast<unsigned char>(s[end - 1]);
            if (last < 0x80 && is_unicode_space(last)) {
                --end;
                continue;
            }
            break;
        }
        if (!is_unicode_space(cp)) break;
        end = begin;
    }
    return s.substr(start, end - start);
}

}  // namespace pelso::mime::text
