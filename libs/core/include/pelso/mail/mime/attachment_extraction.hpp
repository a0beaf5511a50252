#pragma once

// The attachments of a complete raw message: each attachment part decoded within the count and size
// limits, named, typed and given a presentation that tells the reader whether to list it, or list it
// and show it inside the HTML body. A part that only the body shows is not extracted.

#include "pelso/mail/mime/parsed_message.hpp"
#include "pelso/storage/attachment.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::mime {

inline constexpr std::size_t kMaxAttachmentParts = 50;
inline constexpr std::uint64_t kMaxAttachmentBytes = 26'214'400;        // 25 MiB, one attachment
inline constexpr std::uint64_t kMaxMessageAttachmentBytes = 52'428'800;  // 50 MiB, all of them

// "cid:" and the Content-ID without blanks and angle brackets, then the Content-Location, each when
// not empty.
std::vector<std::string> attachment_references(const ParsedPart& part);

// True when a reference of the part is among the HTML's references (`html_references`, lower-cased)
// and no other attachment part of the message claims the same reference.
bool attachment_presentation(const ParsedPart& part, const ParsedMessage& message,
                             const std::set<std::string>& html_references);

// The attachments in walk order. Fails with "message has more than 50 attachments", "attachment
// exceeds the 25 MiB safety limit", "attachment bytes overflowed the safety limit" or "message
// attachments exceed the 50 MiB safety limit"; undecodable parts are left out quietly.
std::vector<AttachmentData> extract_attachments_from_raw(const ParsedMessage& message, std::string_view raw,
                                                         std::string_view message_id,
                                                         const std::optional<std::string>& html);

}  // namespace pelso::mime
