#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelso {

// How the reader shows an attachment; stored and written as "unknown", "embedded", "downloadable", "both".
enum class AttachmentPresentation { Unknown, Embedded, Downloadable, Both };

// One attachment of a stored message: a row of `starred_attachment_metadata` and an element of the
// body cache's attachment list.
struct Attachment {
    std::string id;
    std::string message_id;
    std::string filename;
    std::string mime_type;
    std::int64_t size_bytes = 0;
    bool is_inline = false;
    AttachmentPresentation presentation = AttachmentPresentation::Unknown;
    bool is_potentially_unsafe = false;
};

// An attachment with its decoded bytes, carried in memory from parsing to persistence.
struct AttachmentData {
    Attachment attachment;
    std::vector<std::uint8_t> data;
};

}  // namespace pelso
