#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelso {

// How the reader shows an attachment.
enum class AttachmentPresentation : std::uint8_t { Unknown, Embedded, Downloadable, Both };

// Metadata of one attachment of a stored message.
struct Attachment {
    std::string id;          // "{message id}:mime-v1:{section path or root}"
    std::string message_id;  // the local message id
    std::string filename;
    std::string mime_type;
    std::uint64_t size_bytes = 0;  // decoded length
    bool is_inline = false;
    AttachmentPresentation presentation = AttachmentPresentation::Unknown;
    bool is_potentially_unsafe = false;
};

// An attachment with its decoded bytes (empty when they were not fetched).
struct AttachmentData : Attachment {
    std::vector<std::uint8_t> data;
};

}  // namespace pelso
