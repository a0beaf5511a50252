#pragma once

// Shared pieces of the fuzz targets: the input as text, and a way to run a parser that may refuse its
// input by throwing pelso::Error (a refusal is a fine outcome; a crash, a leak or undefined behaviour is
// what the fuzzer looks for).

#include "pelso/support/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelso::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

template <class F>
void refusal_is_fine(F&& f) {
    try {
        f();
    } catch (const pelso::Error&) {
    }
}

// Splits the input at its first byte: the selector picks which entry point a seed exercises, so one
// target covers several readers of the same kind of text.
struct Selected {
    std::uint8_t selector = 0;
    std::string_view text;
};
inline Selected select(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {};
    return {data[0], as_text(data + 1, size - 1)};
}

}  // namespace pelso::fuzz
