#pragma once

// Pure functions over the lines of IMAP responses: quoting of strings for commands, SEARCH results,
// response codes, the identity of a selected mailbox, capabilities, COPYUID and the lines that end an
// IDLE. None keeps state or talks to the network.

#include "pelso/support/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelso::imap {

// Mailboxes with more messages are refused.
inline constexpr std::uint32_t kMaxMailboxMessages = 1'000'000;

// What a SELECT response says of a mailbox.
struct MailboxIdentity {
    MailboxIdentity() = default;
    MailboxIdentity(std::uint32_t e, std::uint32_t validity, std::optional<std::uint32_t> next = std::nullopt,
                    std::optional<std::uint64_t> modseq = std::nullopt)
        : exists(e), uid_validity(validity), uid_next(next), highest_modseq(modseq) {}
    std::uint32_t exists = 0;
    std::uint32_t uid_validity = 0;
    std::optional<std::uint32_t> uid_next;
    std::optional<std::uint64_t> highest_modseq;
    bool operator==(const MailboxIdentity&) const = default;
};

// The one way strings from outside (user names, passwords, mailbox names, search text) enter a command.
// Printable ASCII becomes a quoted string with backslash and double quote escaped; text a quoted string
// cannot carry (bytes above 0x7F) becomes a synchronising literal "{n}" CR LF and the bytes, which the
// command loop sends after the server's continuation. CR, LF and NUL can be neither and are refused
// with "IMAP string contains CR, LF or NUL", so no outside text can end a command early.
std::string quote_imap(std::string_view text);

// An astring at the very start of `text` (no leading blank): a quoted string with backslash escapes, or an
// atom up to the first white space. A literal, an unclosed quote or empty text gives none. The rest
// begins right after the value.
std::optional<std::pair<std::string, std::string_view>> parse_imap_astring(std::string_view text);

// The UIDs of the one untagged SEARCH line, in the server's order.
std::vector<std::uint32_t> parse_search_uids(const std::vector<std::string>& lines);

// The number of the first "[NAME n]" response code among the lines (NAME in upper case).
std::optional<std::uint64_t> parse_imap_response_code_number(const std::vector<std::string>& lines,
                                                              std::string_view code);
std::optional<std::uint32_t> parse_uid_validity(const std::vector<std::string>& lines);
MailboxIdentity parse_mailbox_identity(const std::vector<std::string>& lines);

// True when nothing shows that the mailbox changed between the two SELECTs; a missing UIDNEXT on either
// side makes it false.
bool mailbox_identity_is_stable(const MailboxIdentity& earlier, const MailboxIdentity& later);

// Throws "mailbox identity changed; sync the account before {verb} this message" unless equal.
void verify_mailbox_uid_validity(std::uint32_t stored, std::uint32_t current, std::string_view verb);

// True when the error's own message (not its context) carries the [NONEXISTENT] response code.
bool imap_error_confirms_nonexistent(const Error& error);

bool supports_idle(const std::vector<std::string>& lines);
bool supports_condstore(const std::vector<std::string>& lines);
bool supports_uidplus(const std::vector<std::string>& lines);

// The destination UID of a single copied message from a COPYUID response code.
std::optional<std::uint32_t> parse_copy_uid(const std::vector<std::string>& lines);

// A COPYUID response code of a single copied message: the destination's UIDVALIDITY, the source UID and
// the UID it got there.
struct CopyUid {
    std::uint32_t uid_validity = 0;
    std::uint32_t source_uid = 0;
    std::uint32_t uid = 0;
    bool operator==(const CopyUid&) const = default;
};
std::optional<CopyUid> parse_copy_uid_code(const std::vector<std::string>& lines);

// True for the untagged lines that mean the mailbox changed during IDLE: EXISTS, EXPUNGE, FETCH with
// FLAGS, VANISHED.
bool is_idle_invalidation(std::string_view line);

}  // namespace pelso::imap
