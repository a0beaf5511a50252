#pragma once

#include "pelso/mail/mime/parsed_message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelso::mime {

inline constexpr std::size_t max_attachment_filename_bytes = 180;

// 1-based child positions from the root; the root's path is empty.
using PartPath = std::vector<std::uint32_t>;

// "1.2", or "root" for the empty path.
std::string section_name(const PartPath& path);

// "{message id}:mime-v1:{section name}".
std::string mime_attachment_id(std::string_view message_id, const PartPath& path);

// Parts that are never bodies: attached messages, binary parts, non-text text parts, parts with an
// attachment disposition, and named text parts; multiparts only when named or attached.
bool is_attachment_part(const ParsedMessage& message, const ParsedPart& part);

// The attachment parts in document order; an attachment is not descended into.
std::vector<std::pair<PartIndex, PartPath>> attachment_part_paths(const ParsedMessage& message);

// The sender's file name of a part: RFC 2231 and RFC 2047 forms read from the raw headers first,
// then the parser's own attributes.
std::optional<std::string> supplied_attachment_name(const ParsedMessage& message, const ParsedPart& part);

// One parameter of a raw header value.
struct MimeParameter {
    std::string name;   // trimmed, ASCII lower case
    std::string value;  // trimmed, surrounding double quotes removed
    std::string raw;    // the trimmed segment
};

// Appends the parameter of one ";"-separated segment; a segment without "=" is dropped.
void push_mime_parameter(std::vector<MimeParameter>& params, std::string_view segment);

// Re-parses one parameter (the extended RFC 2231 pieces, or the plain one) of the part's first
// header of that name, under a synthetic header with the default value, and reads it decoded.
std::optional<std::string> raw_parameter_value(const std::vector<HeaderField>& headers,
                                               std::string_view header_name, std::string_view header_text,
                                               std::string_view default_value, std::string_view parameter,
                                               bool extended);

// A file name safe to show and to save: no path, no control, reserved or bidirectional characters,
// no leading or trailing dots, at most 180 bytes with the extension kept.
std::string safe_attachment_filename(std::string_view name, std::size_t position);

// File types that can run code, by extension or MIME type.
bool is_potentially_unsafe(std::string_view filename, std::string_view mime_type);

}  // namespace pelso::mime
