#pragma once

// The decisions of the sender clean-up, which moves every received message of one sender address to
// Trash: how an address is normalised, which mailboxes and Gmail messages hold received mail, what is
// fetched of each search hit, and how the hits become one move per message with the mailbox identities
// that move must check. Pure functions.

#include "pelso/account/account.hpp"
#include "pelso/storage/catalog_state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace pelso::imap {

// Where one found message may be stored locally: one catalogue row of the server mailbox it was found in.
struct SenderTrashLocalLocator {
    SenderTrashLocalLocator() = default;
    std::string remote_name;              // the server mailbox, as LIST gave it
    std::string mailbox;                  // the catalogue row's local key
    std::int64_t stored_uid_validity = 0;  // the UIDVALIDITY the row was catalogued under
    std::uint32_t uid = 0;
    std::uint32_t uid_validity = 0;  // the mailbox's UIDVALIDITY when it was searched
    bool operator==(const SenderTrashLocalLocator&) const = default;
};

// One message of the sender, found in one server mailbox.
struct SenderTrashCandidate {
    SenderTrashCandidate() = default;
    std::string remote_name;
    std::vector<SenderTrashLocalLocator> locators;
    std::optional<std::string> gmail_message_id;  // X-GM-MSGID digits, on Gmail accounts
    std::uint32_t uid = 0;
    std::uint32_t uid_validity = 0;
    bool operator==(const SenderTrashCandidate&) const = default;
};

// Compared member by member, smaller first: the best local key of the locators ("INBOX" 0, "Archive" 1,
// "Spam" 2, any other 3, none 4), having no locators, the server name lower-cased in ASCII, the UID.
using SenderTrashRank = std::tuple<int, bool, std::string, std::uint32_t>;

// The address lower-cased, when the trimmed text (1 to 320 bytes, no NUL, CR or LF) is exactly one bare
// address: a display name, angle brackets, a comment or a second address make it none.
std::optional<std::string> normalize_sender_address(std::string_view text);
// The normalised address of the first From entry of a header block, or none.
std::optional<std::string> sender_address_from_headers(std::string_view header);

// What is fetched of each hit: the From header, and on Gmail also X-GM-MSGID and X-GM-LABELS.
std::string sender_cleanup_fetch_fields(const Account& account);

// Whether a mailbox of the LIST reply (flags lower-cased) holds received mail: a name that is not blank,
// not flagged \sent, \trash, \drafts or \noselect, and not the account's Sent, Drafts or Trash mailbox
// nor named so (ASCII case ignored).
bool sender_cleanup_mailbox_is_received(const Account& account, const std::vector<std::string>& flags,
                                        std::string_view name);
// The further Gmail test: flagged \all, \junk or \inbox, or named INBOX or the account's archive or
// spam mailbox (ASCII case ignored).
bool gmail_sender_cleanup_mailbox_is_received(const Account& account, const std::vector<std::string>& flags,
                                              std::string_view name);
// False when a catalogue row of the mailbox has a key of the Sent, Drafts or Trash family.
bool sender_cleanup_catalogue_roles_are_received(const std::vector<MailboxCatalogState>& rows);

// Whether a Gmail message's X-GM-LABELS (in the lines of its FETCH response) carry none of \Sent,
// \Draft and \Trash; none when the labels are missing or unreadable.
std::optional<bool> gmail_sender_cleanup_is_received(const std::vector<std::string>& lines);
// The X-GM-MSGID of the FETCH response in the lines, as decimal digits, or none.
std::optional<std::string> gmail_message_id(const std::vector<std::string>& lines);

SenderTrashRank sender_trash_candidate_rank(const SenderTrashCandidate& candidate);
// One candidate per message: keyed by X-GM-MSGID on Gmail, else by server mailbox and UID. Of several
// with one key the best ranked is kept (the first on a tie), carrying the locators of all of them. In
// key order.
std::vector<SenderTrashCandidate> deduplicate_sender_trash_candidates(const Account& account,
                                                                      std::vector<SenderTrashCandidate> candidates);
// The (server mailbox, UIDVALIDITY) pairs a move must check, the candidate's own mailbox last so it is
// the one left selected; fails with "mailbox identity changed during sender cleanup discovery" when two
// sightings of one mailbox disagree.
std::vector<std::pair<std::string, std::uint32_t>> sender_trash_remote_identities(
    const SenderTrashCandidate& candidate);

}  // namespace pelso::imap
