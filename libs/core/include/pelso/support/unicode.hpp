#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso {

// True for the characters of Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// Decodes one well-formed UTF-8 text (no overlong forms, surrogates or values above U+10FFFF).
std::optional<std::u32string> decode_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// The pieces of a UTF-8 text between runs of Unicode white space, empty pieces dropped. Bytes that are
// not valid UTF-8 are never white space and stay inside their piece.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// The text without leading (or surrounding) Unicode white space.
std::string_view trim_start_unicode_white_space(std::string_view text);
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace pelso
