#pragma once

// Small text helpers shared by the message-parsing code.

#include <cstdint>
#include <string>
#include <string_view>

namespace pelso::mime::text {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

inline bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Case-insensitive (ASCII) substring search.
bool icontains(std::string_view haystack, std::string_view needle);

bool is_valid_utf8(std::string_view s);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Decodes one scalar value at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space.
bool is_unicode_space(char32_t cp);

// Trims Unicode white space from both ends of valid UTF-8 (ASCII white space from other bytes).
std::string_view trim(std::string_view s);

inline bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace pelso::mime::text
