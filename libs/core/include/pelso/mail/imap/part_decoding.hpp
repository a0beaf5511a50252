#pragma once

// Parts fetched on their own (BODY.PEEK[section] and its .MIME header section) turned back into what
// the MIME parser decodes: bytes or text, a part completed from its real headers, the references by
// which HTML can name a part, and the attachment record of a planned attachment.

#include "pelso/mail/imap/display_plan.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/storage/attachment.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::imap {

// Makes sure the header block ends with an empty line.
void finish_mime_headers(std::string& headers);
// The body after its transfer encoding.
std::string decode_mime_part_raw(std::string_view headers, std::string_view body);
// The body as text (charset decoded; format=flowed undone for non-HTML text).
std::string decode_mime_part_body(std::string_view headers, std::string_view body);
// The text of a part the server describes as `part`, fetched with its own `headers`. The headers are used
// when they describe the part as the server does; where they disagree (a top-level Content-Type without
// MIME-Version, which RFC 2045 reads as text/plain; a type without subtype; an invalid one), or cannot
// decode the body, the server's type, charset and transfer encoding are used instead.
std::string decode_text_part(std::string_view headers, const MimePart& part, std::string_view body);
// True when the header block has a MIME-Version field.
bool has_mime_version(std::string_view headers);
// The whole message body as one text/plain part (us-ascii, 7bit), as RFC 2045 reads a message without
// MIME-Version; `root` gives its size.
MimePart plain_text_message_part(const MimePart& root);
// The header block the server's BODYSTRUCTURE describes for `part`: Content-Type with its charset,
// and Content-Transfer-Encoding.
std::string server_described_headers(const MimePart& part);
// A copy of `part` overlaid with what its real headers say.
MimePart mime_part_with_headers(const MimePart& part, std::string_view headers);
// "cid:<id>" and the Content-Location, without duplicates (ASCII case ignored).
std::vector<std::string> unique_mime_part_references(const MimePart& part);
// True when a reference of the part is used by the HTML and carried by no other part.
bool has_unambiguous_html_reference(const std::set<std::string>& html_references,
                                    const std::vector<std::string>& part_references,
                                    const std::map<std::string, std::size_t>& reference_counts);
// The record of a planned attachment; `body` decoded into its data when given.
AttachmentData attachment_data_from_part(const PlannedAttachment& planned, std::string_view message_id,
                                         std::string_view headers, const std::optional<std::string>& body,
                                         bool embedded);
// The same with its data decoded already (StreamedPartBytes).
AttachmentData attachment_data_with_bytes(const PlannedAttachment& planned, std::string_view message_id,
                                          std::string_view headers, std::vector<std::uint8_t> data, bool embedded);

// What decode_mime_part_raw gives, for a body that arrives in pieces: each piece is decoded as it comes
// into room sized once from the encoded length, so the encoded body is never held and the bytes are never
// copied. Refuses an unsupported transfer encoding at construction, as decode_mime_part_raw does.
class StreamedPartBytes {
public:
    StreamedPartBytes(std::string_view headers, std::uint64_t encoded_bytes);
    void feed(std::string_view piece);
    std::vector<std::uint8_t> finish();

private:
    mime::PartBodyDecoder decoder_;
    std::vector<std::uint8_t> out_;
    std::vector<char> scratch_;
};

}  // namespace pelso::imap
