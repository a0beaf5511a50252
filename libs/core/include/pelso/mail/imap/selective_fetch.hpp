#pragma once

// Fetching a message for display over a session on which its mailbox is selected: only the planned
// text parts (one branch of each alternative), the header sections of those parts and of images, and
// the images the HTML references, each with BODY.PEEK so no flag changes; decoded into a complete row.

#include "pelso/account/account.hpp"
#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/imap/display_plan.hpp"
#include "pelso/storage/mail_summary.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelso::imap {

// The literal budget of one part's MIME header section.
inline constexpr std::uint64_t kMimeHeaderLiteralBudget = 262'144;

// A part's MIME header block: its .MIME section from the server, or for the root a copy of the root
// header block (failing with "IMAP root MIME headers were not fetched" when there is none).
asio::awaitable<std::string> fetch_section_mime_headers(ImapClient& client, std::uint32_t uid, MimePath path,
                                                        std::optional<std::string> root_headers);

// The complete row of a message: bodies decoded, referenced inline images as data: URLs, and the
// downloadable attachments listed without their bytes. `lines` and `header` are the metadata FETCH
// response's lines and its header literal.
asio::awaitable<MailSummary> fetch_selective_message(ImapClient& client, Account account, std::string mailbox,
                                                     std::uint32_t uid, MimePart root, std::vector<std::string> lines,
                                                     std::string header);

}  // namespace pelso::imap
