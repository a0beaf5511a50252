#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelso {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD, as paths and names are displayed.
std::string utf8_lossy(std::string_view text);

// Full Unicode lower-casing (one character may become several); ill-formed bytes become U+FFFD.
std::string utf8_to_lower(std::string_view text);

// Decodes the code point at `pos` and advances `pos` past it; nullopt (and `pos` unchanged) when the
// bytes there are not well-formed UTF-8 or `pos` is at the end.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

}  // namespace pelso
