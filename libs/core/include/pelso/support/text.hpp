#pragma once

// The one text kit of the system: UTF-8 decoding and repair, Unicode white space, ASCII and Unicode case.
// Decoding follows RFC 3629: overlong forms, surrogates and values past U+10FFFF are ill-formed. Bytes
// that are not well-formed UTF-8 never count as white space.

#include "pelso/support/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::text {

// ---- UTF-8

// Decodes the code point at `pos` and advances `pos` past it; nullopt (and `pos` unchanged) when the
// bytes there are not well-formed UTF-8 or `pos` is at the end.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos);

// Like next_code_point, but a byte that starts no well-formed sequence reads as U+FFFD and is passed
// alone (one replacement per bad byte). `pos` must be before the end.
char32_t next_code_point_lossy(std::string_view s, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view s);

// nullopt when `bytes` is valid UTF-8; otherwise an error describing the first bad sequence:
// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::optional<Error> utf8_error(std::string_view bytes);

// The byte offset of the first ill-formed sequence, or nullopt when the text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// The text with every ill-formed sequence replaced by U+FFFD: one replacement for each maximal prefix
// of a well-formed sequence, the rule browsers and most libraries follow.
std::string utf8_lossy(std::string_view s);

// At most `max_bytes` of `s` (valid UTF-8), cut at a character boundary.
std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes);

// ---- Unicode White_Space

bool is_unicode_whitespace(char32_t cp);

// Length of the white-space character at the start of `s`, or 0.
std::size_t white_space_length(std::string_view s);
// Length of the white-space character that ends `s`, or 0.
std::size_t trailing_white_space_length(std::string_view s);

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }
inline bool is_blank(std::string_view s) { return trim_start(s).empty(); }

// The maximal runs of non-white-space characters; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);

// ---- ASCII

// The ASCII white space of HTML and of most protocol grammars: space, tab, LF, FF and CR.
inline bool is_ascii_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
std::string_view trim_ascii_whitespace(std::string_view s);
inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline bool is_ascii_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The value of a hexadecimal digit, or -1.
inline int hex_digit_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only A-Z (or a-z) change.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lowercase(std::string_view s);
std::string ascii_uppercase(std::string_view s);

// Comparisons that ignore the case of ASCII letters only.
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);
bool iends_with(std::string_view s, std::string_view suffix);
// The first position of `needle` in `s` at or after `from`, or npos; nothing is copied.
std::size_t ifind(std::string_view s, std::string_view needle, std::size_t from = 0);
inline bool icontains(std::string_view s, std::string_view needle) {
    return ifind(s, needle) != std::string_view::npos;
}

// ---- Display

// The explicit embedding, override and isolate controls (U+202A to U+202E, U+2066 to U+2069), which
// reorder the text around them: a subject "Invoice <U+202E>gpj.exe" reads as "Invoice exe.jpg".
inline bool is_bidi_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }
// The invisible direction marks (LRM U+200E, RLM U+200F, ALM U+061C): each counts as a strong letter, so
// one at the start of a subject turns the whole line right to left where the direction is taken from the text.
inline bool is_bidi_mark(char32_t cp) { return cp == 0x200E || cp == 0x200F || cp == 0x061C; }
// Outside text as it may be shown: the same with every bidi control and mark removed (other bytes, valid
// UTF-8 or not, are kept). For display only; stored text stays as received.
std::string without_bidi_controls(std::string_view s);

// ---- Unicode case

// What full lower-casing does with text that is not valid UTF-8 (or holds a NUL).
enum class InvalidUtf8 {
    ascii_only,  // lower-case the ASCII letters, keep every other byte
    repair,      // replace ill-formed sequences by U+FFFD, then lower-case in full
};

// The full Unicode lower-case mapping (one character may become several, final sigma applies).
std::string unicode_lowercase(std::string_view s, InvalidUtf8 invalid = InvalidUtf8::ascii_only);

}  // namespace pelso::text
