#pragma once

// Small text helpers over UTF-8: Unicode white space, ASCII and full Unicode lower-casing. Bytes that
// are not valid UTF-8 are taken one at a time and never count as white space.

#include <string>
#include <string_view>
#include <vector>

namespace pelso {

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

std::string_view trim_unicode_whitespace(std::string_view s);
std::string_view trim_start_unicode_whitespace(std::string_view s);
// Pieces between runs of white space; no empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view s);

// Only A-Z change.
std::string ascii_lowercase(std::string_view s);
// The full Unicode lower-case mapping; text that is not valid UTF-8 is lower-cased in ASCII only.
std::string unicode_lowercase(std::string_view s);

}  // namespace pelso
