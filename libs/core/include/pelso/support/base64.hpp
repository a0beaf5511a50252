#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelso {

// Standard alphabet with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space, no stray bits in the last symbol.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The same into `out`, which has room for base64_decoded_capacity(text) bytes; the bytes written.
std::optional<std::size_t> base64_decode_into(std::string_view text, std::uint8_t* out);
inline std::size_t base64_decoded_capacity(std::string_view text) { return text.size() / 4 * 3; }

}  // namespace pelso
