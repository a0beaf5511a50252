#pragma once

// The IMAP parsers' own text helpers: the standard unsigned number syntax and the scan outside quoted
// strings. White space and case come from the shared text kit.

#include "pelso/support/text.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace pelso::imap::text {

// The shared text kit, reachable as imap::text:: beside the IMAP grammar's own helpers below.
using namespace ::pelso::text;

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
