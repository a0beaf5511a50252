#include "support/utf8_text.hpp"

#include <cstdint>

namespace pelso::utf8 {

namespace {

struct Step {
    std::size_t length;  // bytes of a valid sequence, 0 when invalid
    std::size_t bad;     // bytes that make up the invalid prefix (at least 1) when invalid
    bool incomplete;     // input ended inside an otherwise valid prefix
};

// Decodes one sequence at `i` under the rules of RFC 3629 (no overlongs, no surrogates, <= U+10FFFF).
Step step_at(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b0 = byte(i);
    if (b0 < 0x80) return {1, 0, false};
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return {0, k, true};
        std::uint8_t b = byte(i + k);
        std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return {0, k, false};
    }
    return {need, 0, false};
}

}  // namespace

std::optional<Error> validate(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        Step st = step_at(bytes, i);
        if (st.length) {
            i += st.length;
            continue;
        }
        if (st.incomplete) return Error("incomplete utf-8 byte sequence from index " + std::to_string(i));
        return Error("invalid utf-8 sequence of " + std::to_string(st.bad) + " bytes from index " + std::to_string(i));
    }
    return std::nullopt;
}

std::string_view truncate(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace pelso::utf8
