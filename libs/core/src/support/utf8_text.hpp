#pragma once

// UTF-8 checks that need to say where text went wrong, and cutting text at a character boundary.

#include "pelso/support/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelso::utf8 {

// nullopt when `bytes` is valid UTF-8; otherwise the error describing the first bad sequence:
// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::optional<Error> validate(std::string_view bytes);

// At most `max_bytes` of `text` (valid UTF-8), cut at a character boundary.
std::string_view truncate(std::string_view text, std::size_t max_bytes);

}  // namespace pelso::utf8
