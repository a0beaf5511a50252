#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelso {

class Uuid {
public:
    Uuid() = default;  // the nil UUID
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A random version 4 UUID.
    static Uuid new_v4();
    // Accepts the standard text forms: hyphenated, 32 hex digits, braced, and "urn:uuid:"; any case.
    static std::optional<Uuid> parse(std::string_view text);

    // Lower-case hyphenated.
    std::string to_string() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool is_nil() const;

    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace pelso
