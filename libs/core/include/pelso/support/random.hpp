#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelso {

// Bytes from the operating system's cryptographic random source; throws Error when it fails.
std::vector<std::uint8_t> random_bytes(std::size_t count);
void fill_random(std::uint8_t* out, std::size_t count);

}  // namespace pelso
