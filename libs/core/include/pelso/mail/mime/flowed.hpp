#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelso::flowed {

// One line of format=flowed text (RFC 3676).
struct FlowedLine {
    std::string_view line;        // without its terminator and without one stuffing space
    std::string_view content;     // after the quote marks and one space that follows them
    std::string_view terminator;  // "\n", "\r\n", "\r", or "" for a last line without one
    std::size_t quote_depth = 0;
    bool flowed = false;          // continues on the next line of the same depth
};

// `line` is one line with its terminator, as `decode_format_flowed` cuts them.
FlowedLine parse_line(std::string_view line);

// Joins soft-broken lines into paragraphs; with DelSp the trailing space of each joined line goes.
std::string decode_format_flowed(std::string_view text, bool delsp);

}  // namespace pelso::flowed
