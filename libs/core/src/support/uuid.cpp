/*
 * Creates random version-4 UUIDs and converts between their 16 bytes and text. parse accepts 32
 * bare hex digits, the hyphenated 36-character form, that form wrapped in braces, or that form
 * prefixed with "urn:uuid:". to_string writes lowercase hyphenated text.
 */
#include "pelso/support/uuid.hpp"

#include "pelso/support/text.hpp"
#include "pelso/support/random.hpp"

namespace pelso {

Uuid Uuid::new_v4() {
    std::array<std::uint8_t, 16> b{};
    fill_random(b.data(), b.size());
    // Sets the high nibble of byte 6 to 4, the version.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    // Sets the top two bits of byte 8 to 10, the variant.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view s) {
    constexpr std::string_view urn = "urn:uuid:";
    // 45 is 9 + 36, so the URN prefix is accepted only before the hyphenated form.
    if (s.size() == 45 && s.substr(0, urn.size()) == urn) s.remove_prefix(urn.size());
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    std::array<std::uint8_t, 16> b{};
    size_t out = 0;
    if (s.size() == 36) {
        // These are the hyphen positions of the 8-4-4-4-12 layout.
        for (size_t i : {8u, 13u, 18u, 23u})
            if (s[i] != '-') return std::nullopt;
    } else if (s.size() != 32) {
        return std::nullopt;
    }
    // hi holds a pending high nibble; -1 means none is pending.
    int hi = -1;
    for (char c : s) {
        if (c == '-' && s.size() == 36) continue;
        int v = text::hex_digit_value(c);
        if (v < 0) return std::nullopt;
        if (hi < 0) {
            hi = v;
        } else {
            b[out++] = static_cast<std::uint8_t>(hi << 4 | v);
            hi = -1;
        }
    }
    // A hyphen in some other place of the 36-character form is also skipped, which leaves fewer
    // than 16 bytes, so this count rejects it.
    if (out != 16) return std::nullopt;
    return Uuid(b);
}

std::string Uuid::to_string() const {
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[bytes_[i] >> 4];
        s += hex[bytes_[i] & 0x0f];
    }
    return s;
}

bool Uuid::is_nil() const {
    for (auto b : bytes_)
        if (b) return false;
    return true;
}

}  // namespace pelso
