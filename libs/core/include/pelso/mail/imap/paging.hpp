#pragma once

// Reading a selected mailbox's inventory (every UID with its read and flagged state) in bounded pages of
// sequence numbers, newest first, or only the flag changes since a HIGHESTMODSEQ; and the check that the
// mailbox did not change while it was read. Runs on the caller's selected session, one command at a time.

#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/imap/parsers.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

namespace pelso::imap {

// Messages asked for by one page.
inline constexpr std::uint32_t kSnapshotPageSize = 500;
// Messages asked for by one page where the whole inventory is read at every sync (a server without
// CONDSTORE): one FETCH per mailbox but for the largest, each line counted against a response text
// budget of its own.
inline constexpr std::uint32_t kWholeInventoryPageSize = 100'000;

// One message of an inventory page.
struct MailboxSnapshotItem {
    std::uint32_t uid = 0;
    bool is_read = false;
    bool is_flagged = false;
    bool operator==(const MailboxSnapshotItem&) const = default;
};

// Message sequence numbers first to last, inclusive.
struct PageRange {
    PageRange() = default;
    PageRange(std::uint32_t f, std::uint32_t l) : first(f), last(l) {}
    std::uint32_t first = 1;
    std::uint32_t last = 1;
    std::uint32_t size() const { return last - first + 1; }
    bool operator==(const PageRange&) const = default;
};

// The pages of a mailbox of `exists` messages, newest first: (n-499, n), (n-999, n-500), ... down to 1
// (pages of `page_size` messages).
std::vector<PageRange> mailbox_snapshot_page_ranges(std::uint32_t exists, std::uint32_t page_size = kSnapshotPageSize);

// The items of one range: a snapshot page without `changed_since`, the flag changes since that
// modification sequence with it. A refused snapshot range is halved (upper half first) down to single
// messages; every other failure ends the call. A range larger than kSnapshotPageSize is read with a
// response text budget sized to it.
asio::awaitable<std::vector<MailboxSnapshotItem>> fetch_mailbox_snapshot_range(
    ImapClient& client, PageRange range, std::optional<std::uint64_t> changed_since);

// Exactly `expected` items with distinct UIDs, in line order.
std::vector<MailboxSnapshotItem> parse_mailbox_snapshot_page(const std::vector<std::string>& lines,
                                                             std::uint32_t expected);
// At most `expected` FETCH lines, each giving an item, with distinct UIDs.
std::vector<MailboxSnapshotItem> parse_mailbox_delta_page(const std::vector<std::string>& lines,
                                                          std::uint32_t expected);

// The inventory's UIDs that are not known locally, highest first.
std::vector<std::uint32_t> missing_uids_newest_first(const std::vector<std::uint32_t>& inventory,
                                                     const std::set<std::uint32_t>& known);

// After a snapshot: returns when the mailbox kept the inventory's membership (its UIDs), else throws. Two SELECTs with the same UIDVALIDITY, EXISTS and UIDNEXT prove it; a server that sends no
// UIDNEXT is asked only for messages above the inventory's highest UID (UIDs only grow, so with the same
// count nothing was expunged either) rather than for its whole inventory again.
asio::awaitable<void> verify_mailbox_snapshot_membership(ImapClient& client, std::vector<std::uint32_t> uids,
                                                         MailboxIdentity before, MailboxIdentity after);

}  // namespace pelso::imap
