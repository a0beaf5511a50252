#pragma once

#include "pelso/support/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

namespace pelso::mime_budget {

// A message that breaks a size or shape budget. The display text is a stable code that is stored,
// shown and matched by callers, so it never changes.
enum class MimeBudgetError : std::uint8_t {
    RawMessageTooLarge,
    MimeHeadersTooLarge,
    TooManyMimeParts,
    MultipartNestingTooDeep,
};

// The stable code, e.g. "mime_raw_message_too_large".
std::string_view code(MimeBudgetError e);
// The case name, for diagnostics.
std::string_view debug_name(MimeBudgetError e);
// The general error whose message is exactly the code, with no context.
Error to_error(MimeBudgetError e);

inline constexpr std::size_t max_raw_message_bytes = 52'428'800;
inline constexpr std::size_t max_header_bytes = 1'048'576;
inline constexpr std::size_t max_known_boundaries = 999;
inline constexpr std::size_t max_delimiter_lines = 999;
inline constexpr std::size_t max_boundary_bytes = 200;
inline constexpr std::size_t max_mime_parts = 1000;
inline constexpr std::size_t max_multipart_nesting = 64;

// Boundaries looked up by string_view without a copy per body line.
struct BoundaryHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using BoundarySet = std::unordered_set<std::string, BoundaryHash, std::equal_to<>>;

// What the streaming preflight carries from one line to the next.
struct PreflightScanState {
    bool in_header_block = true;
    bool collecting_content_type = false;
    std::string collected;
    BoundarySet boundaries;
    std::size_t delimiter_lines = 0;
    bool header_size_exceeded = false;
    bool boundary_overflow = false;
    bool delimiter_overflow = false;

    bool failed() const { return header_size_exceeded || boundary_overflow || delimiter_overflow; }
};

struct PreflightSizes {
    std::size_t raw_length = 0;
    // Offset of the blank line that ends the top-level header block, or the raw length without one.
    std::size_t header_length = 0;
};

// One linear pass over the raw bytes before any parsing: total size, top-level header size, the size
// of each collected Content-Type header, and the number of boundaries and delimiter lines.
std::variant<PreflightSizes, MimeBudgetError> preflight_raw_message(std::string_view raw);

// One line of the raw message, without its terminator.
void preflight_mime_part_count(std::string_view line, PreflightScanState& state);

// Reads the boundary parameter of a collected multipart Content-Type header into the set; always
// empties the collected text.
void record_mime_boundary(std::string& collected, BoundarySet& boundaries,
                          bool& overflow);

}  // namespace pelso::mime_budget
