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

}  // namespace pelso
