#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelso::mime {

// One attribute of a parsed Content-Type or Content-Disposition, RFC 2231 and 2047 already decoded.
struct MimeAttribute {
    std::string name;
    std::string value;
};

// A parsed Content-Type (type and subtype) or Content-Disposition (the disposition in `type`).
struct MimeHeaderValue {
    std::string type;
    std::optional<std::string> subtype;
    std::vector<MimeAttribute> attributes;
};

// How the parser classified a part's body.
enum class BodyKind : std::uint8_t { Text, Html, Binary, InlineBinary, Message, Multipart };

struct HeaderField {
    std::string name;
    // The bytes after the colon as they stood, folding and line terminator kept.
    std::string raw_value;
    // Offset of the header's first byte in the parsed bytes.
    std::uint32_t offset = 0;
};

using PartIndex = std::uint32_t;

struct ParsedPart {
    std::vector<HeaderField> headers;
    // Present only when the part has the header.
    std::optional<MimeHeaderValue> content_type;
    std::optional<MimeHeaderValue> content_disposition;
    std::optional<std::string> content_id;
    std::optional<std::string> content_location;
    std::optional<std::string> content_transfer_encoding;
    BodyKind kind = BodyKind::Binary;
    // Multipart children in document order.
    std::vector<PartIndex> children;
    // For an embedded message: the index of its root part, when the parser read one.
    std::optional<PartIndex> embedded_root;
    // For text and HTML bodies: the text the parser decoded (transfer encoding and charset applied).
    std::optional<std::string> text;
    bool encoding_problem = false;
    std::uint32_t header_start = 0;
    std::uint32_t body_start = 0;
    std::uint32_t body_end = 0;
};

// A parsed message that owns its bytes. parts[0] is the top-level part; its headers are the whole
// top-level header block. Embedded messages' parts follow in the same flat list.
struct ParsedMessage {
    std::string raw;
    std::vector<ParsedPart> parts;

    const ParsedPart& root() const { return parts.front(); }
};

}  // namespace pelso::mime
