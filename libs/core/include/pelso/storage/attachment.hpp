#pragma once

#include "pelso/storage/db.hpp"
#include "pelso/support/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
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

// The presentation version that starred copies are written with; copies of other versions are ignored.
inline constexpr std::int64_t kAttachmentPresentationVersion = 3;

// An attachment with its decoded bytes, carried in memory from parsing to persistence.
struct AttachmentData {
    Attachment attachment;
    std::vector<std::uint8_t> data;
};

// The text value of a presentation, as stored and written in JSON.
std::string_view to_string(AttachmentPresentation presentation);
// Reading a presentation from a row: only the four lower-case values; anything else fails with
// `invalid value "<text>" for enum AttachmentPresentation`.
AttachmentPresentation presentation_from_row_text(std::string_view text);

// Reads a record from a result row by column name.
template <class T>
T from_row(const db::Statement& row);
// The eight columns "id", "message_id", "filename", "mime_type", "size_bytes", "is_inline",
// "presentation", "is_potentially_unsafe".
template <>
Attachment from_row<Attachment>(const db::Statement& row);

json::Json to_json(AttachmentPresentation presentation);
json::Json to_json(const Attachment& attachment);
void read_value(const json::Json& value, AttachmentPresentation& out);
// "presentation" may be left out and reads as "unknown"; unknown keys are skipped.
void read_value(const json::Json& value, Attachment& out);

// The list form: a JSON array in list order; an empty list is "[]".
std::string attachments_to_json_text(const std::vector<Attachment>& attachments);
// A bad element fails the whole list.
std::vector<Attachment> attachments_from_json_text(std::string_view text);

}  // namespace pelso
