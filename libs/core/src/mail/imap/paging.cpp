/*
 * Reads a mailbox's UIDs and \Seen/\Flagged state in pages of sequence numbers, newest first, and
 * checks that each page is complete. mailbox_snapshot_page_ranges splits 1..exists into ranges.
 * fetch_mailbox_snapshot_range sends one FETCH per range, splitting refused ranges in half, and
 * parses the result as either a full snapshot page or a CONDSTORE delta. missing_uids_newest_first
 * and verify_mailbox_snapshot_membership compare an inventory with known UIDs and detect a mailbox
 * that changed between two identities.
 */
#include "pelso/mail/imap/paging.hpp"

#include "pelso/mail/imap/response.hpp"

#include <algorithm>
#include <deque>

namespace pelso::imap {

namespace {

// The item of one FETCH response that carries both UID and FLAGS.
std::optional<MailboxSnapshotItem> item_from(const FetchItems& fetch) {
    // A FETCH lacking UID or FLAGS is skipped, so in a full snapshot page it makes the count check
    // fail.
    if (!fetch.uid || !fetch.flags) return std::nullopt;
    return MailboxSnapshotItem{*fetch.uid, fetch.has_flag("\\Seen"), fetch.has_flag("\\Flagged")};
}

}  // namespace

// Example: exists 10 and page size 4 give 7:10, 3:6, 1:2. A page size of 0 is treated as 1, and
// exists 0 gives no ranges.
std::vector<PageRange> mailbox_snapshot_page_ranges(std::uint32_t exists, std::uint32_t page_size) {
    page_size = std::max<std::uint32_t>(1, page_size);
    std::vector<PageRange> ranges;
    ranges.reserve(exists / page_size + 1);
    std::uint32_t n = exists;
    while (n > 0) {
        // The condition avoids unsigned underflow when n is smaller than the page size; the first
        // message is then clamped to 1.
        std::uint32_t first = n > page_size - 1 ? std::max<std::uint32_t>(1, n - (page_size - 1)) : 1;
        ranges.emplace_back(first, n);
        n = first - 1;
    }
    return ranges;
}

std::vector<MailboxSnapshotItem> parse_mailbox_snapshot_page(const std::vector<std::string>& lines,
                                                             std::uint32_t expected) {
    std::vector<MailboxSnapshotItem> items;
    items.reserve(expected);
    for (const auto& fetch : fetch_responses(lines))
        if (auto item = item_from(fetch)) items.push_back(*item);
    // A full page must hold exactly one item per message in the range, with no repeated UID.
    if (items.size() != expected)
        throw Error("IMAP mailbox snapshot page was incomplete: expected " + std::to_string(expected) +
                    " messages, received " + std::to_string(items.size()),
                    ErrorKind::protocol);
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(items.size());
    for (const auto& item : items)
        if (!seen.insert(item.uid).second)
            throw Error("IMAP mailbox snapshot page repeated UID " + std::to_string(item.uid), ErrorKind::protocol);
    return items;
}

std::vector<MailboxSnapshotItem> parse_mailbox_delta_page(const std::vector<std::string>& lines,
                                                          std::uint32_t expected) {
    std::vector<MailboxSnapshotItem> items;
    items.reserve(expected);
    auto fetched = fetch_responses(lines);
    std::size_t fetch_lines = fetched.size();
    for (const auto& fetch : fetched)
        if (auto item = item_from(fetch)) items.push_back(*item);
    // CHANGEDSINCE returns only changed messages, so fewer than the range size is fine. Every
    // FETCH must still carry UID and FLAGS, and there can be no more than the range holds.
    if (fetch_lines > expected || fetch_lines != items.size()) throw Error("IMAP CONDSTORE flag delta page was malformed", ErrorKind::protocol);
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(items.size());
    for (const auto& item : items)
        if (!seen.insert(item.uid).second)
            throw Error("IMAP CONDSTORE flag delta repeated UID " + std::to_string(item.uid), ErrorKind::protocol);
    return items;
}

asio::awaitable<std::vector<MailboxSnapshotItem>> fetch_mailbox_snapshot_range(
    ImapClient& client, PageRange range, std::optional<std::uint64_t> changed_since) {
    std::vector<MailboxSnapshotItem> result;
    result.reserve(range.size());
    // Work list of ranges. A refused range is replaced at the front by its two halves, upper half
    // first, so results stay newest first. Example: refused 1:8 runs next as 5:8, then 1:4.
    std::deque<PageRange> queue(1, range);
    while (!queue.empty()) {
        PageRange r = queue.front();
        queue.pop_front();
        std::string command = "FETCH " + std::to_string(r.first) + ":" + std::to_string(r.last);
        command += changed_since ? " (UID FLAGS MODSEQ) (CHANGEDSINCE " + std::to_string(*changed_since) + ")"
                                 : std::string(" (UID FLAGS)");
        std::vector<std::string> lines;
        std::optional<Error> refusal;
        try {
            // Larger ranges get a response text budget that grows with the range size, at least
            // 512 bytes per message.
            if (r.size() <= kSnapshotPageSize) {
                lines = co_await client.command(std::move(command));
            } else {
                // One line of about 50 bytes per message; keywords make some longer.
                const ResponseTextBudget budget{static_cast<std::size_t>(r.size()) + 64,
                                                std::max<std::size_t>(kMaxResponseTextBytes,
                                                                      static_cast<std::size_t>(r.size()) * 512)};
                lines = co_await client.command_with_text_budget(std::move(command), budget);
            }
        } catch (const Error& e) {
            // Delta fetches, single-message ranges and errors other than a command refusal are
            // rethrown; only full snapshot ranges of two or more messages are split.
            if (changed_since || r.first == r.last || !is_command_refusal(e)) throw;
            refusal = e;
        }
        if (refusal) {
            std::uint32_t mid = r.first + (r.last - r.first) / 2;
            queue.emplace_front(r.first, mid);
            queue.emplace_front(mid + 1, r.last);
            continue;
        }
        auto items = changed_since ? parse_mailbox_delta_page(lines, r.size()) : parse_mailbox_snapshot_page(lines, r.size());
        result.insert(result.end(), items.begin(), items.end());
    }
    co_return result;
}

// Keeps inventory UIDs not in known, duplicates included, sorted in descending order.
std::vector<std::uint32_t> missing_uids_newest_first(const std::vector<std::uint32_t>& inventory,
                                                     const std::set<std::uint32_t>& known) {
    std::vector<std::uint32_t> missing;
    for (std::uint32_t uid : inventory)
        if (!known.contains(uid)) missing.push_back(uid);
    std::sort(missing.begin(), missing.end(), std::greater<>());
    return missing;
}

asio::awaitable<void> verify_mailbox_snapshot_membership(ImapClient& client, std::vector<std::uint32_t> uids,
                                                         MailboxIdentity before, MailboxIdentity after) {
    const char* changed = "IMAP mailbox changed while its catalogue was being synchronized";
    // The message count and UIDVALIDITY must match. When both identities carry UIDNEXT, equal
    // values show no message arrived in between.
    if (before.exists != after.exists || before.uid_validity != after.uid_validity) throw Error(changed, ErrorKind::conflict);
    if (before.uid_next && after.uid_next) {
        if (*before.uid_next != *after.uid_next) throw Error(changed, ErrorKind::conflict);
        co_return;
    }
    // Without UIDNEXT: a message that arrived meanwhile has a UID above every one of the inventory.
    const std::uint32_t highest = uids.empty() ? 0 : *std::max_element(uids.begin(), uids.end());
    // UID FETCH from highest+1 would overflow, and no UID can be above the maximum anyway.
    if (highest == UINT32_MAX) co_return;
    const auto lines = co_await client.command("UID FETCH " + std::to_string(highest + 1) + ":* (UID)");
    // "n:*" also names the last message when n is above it.
    for (const auto& fetch : fetch_responses(lines))
        if (fetch.uid && *fetch.uid > highest)
            throw Error("IMAP mailbox membership changed between bounded inventories", ErrorKind::conflict);
}

}  // namespace pelso::imap
