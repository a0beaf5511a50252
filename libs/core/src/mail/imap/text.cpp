/*
 * Trims and splits UTF-8 text on Unicode white space, and compares or searches it ignoring ASCII
 * case only. White space is recognized one code point at a time by white_space_length, which
 * trimming at either end and word splitting build on; case folding touches only ASCII letters, so
 * other bytes must match exactly.
 */
#include "mail/imap/text.hpp"

#include "pelso/support/unicode.hpp"
#include "pelso/support/utf8.hpp"

namespace pelso::imap::text {

// Byte length of the first code point when it is white space; 0 otherwise, also for empty or
// undecodable input.
std::size_t white_space_length(std::string_view s) {
    std::size_t pos = 0;
    auto cp = next_code_point(s, pos);
    return (cp && is_unicode_whitespace(*cp)) ? pos : 0;
}

// Walks back over continuation bytes to the last code point's lead byte. Example: text ending in
// U+3000 (E3 80 80) skips n=1 and n=2, finds E3 at n=3, and returns 3; an incomplete or non-space
// code point gives 0.
std::size_t trailing_white_space_length(std::string_view s) {
    // White-space code points are at most three bytes long in UTF-8.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::string_view tail = s.substr(s.size() - n);
        unsigned char lead = static_cast<unsigned char>(tail.front());
        if ((lead & 0xC0) == 0x80) continue;
        return white_space_length(tail) == n ? n : 0;
    }
    return 0;
}

std::string_view trim_start(std::string_view s) {
    while (std::size_t n = white_space_length(s)) s.remove_prefix(n);
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (std::size_t n = trailing_white_space_length(s)) s.remove_suffix(n);
    return s;
}

// Runs of white space separate words; empty or all-blank input gives no words, and each view
// points into `s`.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (std::size_t n = white_space_length(s.substr(i))) {
            i += n;
            continue;
        }
        std::size_t start = i;
        while (i < s.size() && white_space_length(s.substr(i)) == 0) ++i;
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::string to_ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

std::string to_ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

// An empty needle matches at `from` when it is within range; checking the first byte in both cases
// skips most positions before the full comparison.
std::size_t ifind(std::string_view s, std::string_view needle, std::size_t from) {
    if (needle.empty()) return from <= s.size() ? from : std::string_view::npos;
    char first_upper = ascii_upper(needle.front());
    char first_lower = ascii_lower(needle.front());
    for (std::size_t i = from; i + needle.size() <= s.size(); ++i) {
        if (s[i] != first_upper && s[i] != first_lower) continue;
        if (iequals(s.substr(i, needle.size()), needle)) return i;
    }
    return std::string_view::npos;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace pelso::imap::text
