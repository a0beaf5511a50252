#pragma once

// Small text helpers of the IMAP parsers: Unicode white space (the parsers' notion of a blank), ASCII
// case folding and the standard unsigned number syntax.

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::imap::text {

// Length of the UTF-8 encoded Unicode white-space character at the start of `s`, or 0.
std::size_t white_space_length(std::string_view s);
// Length of the Unicode white-space character that ends `s`, or 0.
std::size_t trailing_white_space_length(std::string_view s);

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// The maximal runs of non-white-space characters.
std::vector<std::string_view> words(std::string_view s);

inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string to_ascii_upper(std::string_view s);
std::string to_ascii_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);
// The first position of `needle` (ASCII letters in any case) in `s`, or npos; nothing is copied.
std::size_t ifind(std::string_view s, std::string_view needle, std::size_t from = 0);

inline bool is_ascii_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// Unsigned decimal of type T: an optional leading "+", then one or more ASCII digits, no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Calls `visit(i)` for each position of `line` outside quoted strings (with their backslash escapes),
// until it returns true; returns that position, or npos. Item names are looked for only there, so text a
// sender controls inside a quoted string cannot pose as an item.
template <class Visit>
std::size_t find_unquoted(std::string_view line, Visit&& visit) {
    bool in_quote = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (in_quote) {
            if (c == '\\') ++i;
            else if (c == '"') in_quote = false;
        } else if (c == '"') {
            in_quote = true;
        } else if (visit(i)) {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace pelso::imap::text
