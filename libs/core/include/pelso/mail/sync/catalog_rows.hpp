#pragma once

#include "pelso/account/account.hpp"
#include "pelso/mail/dkim.hpp"
#include "pelso/mail/mime/parsed_message.hpp"
#include "pelso/storage/mail_summary.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/uuid.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::mail {

// A FETCH response as the catalogue builders read it: the response's text lines in arrival order
// (untagged, continuation and tagged lines, each with its CR LF, literals left out) and the bytes of
// its header-section literal.

// The first Date header the parser reads as a date-time, else the first INTERNALDATE of the lines.
// Throws "message has no valid Date header and the IMAP server omitted a valid INTERNALDATE".
Timestamp message_received_at(const mime::ParsedMessage& message, std::span<const std::string> lines);

// The INTERNALDATE text "17-Jul-1996 02:44:25 -0700" as an instant.
std::optional<Timestamp> parse_internal_date(std::string_view text);

struct MessageFlags {
    bool is_read = false;
    bool is_flagged = false;
};

// \Seen and \Flagged from the FLAGS item of the response (the last one when the server sent the item
// twice), compared ignoring case as IMAP flags are. Read through the typed FETCH items, so text a sender
// controls inside BODYSTRUCTURE cannot pose as a flag.
MessageFlags fetch_flags(std::span<const std::string> lines);

// Whether any text of the response's BODYSTRUCTURE (a disposition, a parameter, a file name) contains
// "attachment" in any letter case.
bool body_structure_mentions_attachment(std::span<const std::string> lines);

// The fields every row builder fills the same way: identity, message ids, subject, recipients, flags
// from the FLAGS item and signals; content state "headers_only".
MailSummary common_row(const mime::ParsedMessage& headers, const Uuid& account_id, std::string_view mailbox,
                       std::uint32_t uid, std::span<const std::string> lines);

// A "headers_only" catalogue row from one FETCH response of any mailbox.
MailSummary parse_catalog_message(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid,
                                  std::span<const std::string> lines, std::string_view header_bytes,
                                  std::string snippet);

// A "headers_only" row for the new-INBOX-headers path: no unsubscribe data, no attachment flag, no
// snippet, and its own id as thread.
MailSummary parse_header_message(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid,
                                 std::span<const std::string> lines, std::string_view header_bytes);

// The "complete" row of the message at (account, mailbox, uid), from a whole raw message (BODY[]):
// bodies, attachments with inline images resolved, snippet, signals and the unsubscribe method; `lines` are the FETCH response's text
// lines (FLAGS, INTERNALDATE, X-GM-LABELS), `raw` its BODY[] literal.
asio::awaitable<MailSummary> parse_message(Account account, std::string mailbox, std::uint32_t uid,
                                           std::vector<std::string> lines, std::string raw,
                                           std::optional<DkimVerifier> authenticator);

}  // namespace pelso::mail
