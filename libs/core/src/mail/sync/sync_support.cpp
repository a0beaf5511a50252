// What the synchronisation paths share: the session and its reopening, error classes, the progress
// reports, and the batched fetch that refuses messages too large for their literal budget.

#include "mail/sync/sync_run.hpp"

#include "mail/imap/text.hpp"
#include "pelso/mail/imap/response.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <unordered_set>

namespace pelso::mail {

// Each new message goes through its own `to_json` into the "newMessages" array, in the order of
// `result.new_messages`, next to the "syncedCount" number.
json::Json to_json(const SyncResult& result) {
    json::Json messages = json::Json::array();
    for (const auto& m : result.new_messages) messages.push_back(to_json(m));
    json::Json out = json::Json::object();
    out["syncedCount"] = result.synced_count;
    out["newMessages"] = std::move(messages);
    return out;
}

// A request of 0 becomes 1 and one above `kMaxSyncBatchSize` becomes that maximum, so a batch is
// never empty and never larger than the cap.
std::uint32_t clamp_sync_batch_size(std::uint32_t requested) {
    return std::clamp<std::uint32_t>(requested, 1, kMaxSyncBatchSize);
}

// Stored modseq text goes through the IMAP unsigned-number parser; its optional result is passed
// back unchanged.
std::optional<std::uint64_t> parse_stored_modseq(std::string_view text) {
    return imap::text::parse_unsigned<std::uint64_t>(text);
}

}  // namespace pelso::mail

namespace pelso::mail::sync_detail {

namespace {

// UIDs asked about in one CHANGEDSINCE fetch: at most 11 bytes each, well inside the command size limit.
constexpr std::size_t kChangedSinceUidsPerCommand = 500;

// A recorded failure text may hold either the short message or the full chain, so both forms count
// as the same error.
bool failure_is(const std::string& text, const Error& error) {
    return text == error.message() || text == error.full_message();
}

}  // namespace

// The secret is read on the blocking pool first because it may refresh a token; `client` is a
// reference, so assigning the new connection replaces the object every holder of the session uses.
asio::awaitable<void> SyncSession::reconnect() {
    auto fresh_secret = co_await async::run_blocking(secret);
    client = co_await imap::ImapClient::connect(account, options);
    co_await client.authenticate(account, std::move(fresh_secret));
}

// Reconnecting then selecting leaves the new connection in the same mailbox, so a fetch can resume
// where the broken one stopped.
asio::awaitable<void> SyncSession::reopen(std::string select) {
    co_await reconnect();
    co_await client.command(std::move(select));
}

// With exists 100: staged 100 passes whatever the pages gave; staged 98 with 100 distinct paged
// UIDs is a conflict; staged 98 with 99 distinct paged UIDs is a protocol error.
void check_staged_inventory(std::size_t staged, std::size_t paged_distinct, std::uint32_t exists) {
    if (staged == exists) return;
    if (paged_distinct == exists)
        throw Error("another synchronisation of this mailbox is running", ErrorKind::conflict);
    throw Error("IMAP mailbox snapshot repeated a UID across pages", ErrorKind::protocol);
}

bool is_response_budget_error(const Error& error) {
    // Every framing limit met while a response was read is a budget error (the line reader's wrapped in
    // "IMAP connection closed during command"); only the command size check comes before anything is sent.
    return error.is(ErrorKind::budget) && error.message() != "IMAP command exceeds safety limit";
}

// A state kept under another UIDVALIDITY describes an older UID numbering, so its modseq is not
// used; the stored value is widened to int64 for the comparison.
std::optional<std::uint64_t> stored_highest_modseq(const Store& store, const Uuid& account_id,
                                                   std::string_view mailbox, std::uint32_t uid_validity) {
    auto state = store.mailbox_catalog_state(account_id, mailbox);
    if (!state || state->uid_validity != static_cast<std::int64_t>(uid_validity) || !state->highest_modseq)
        return std::nullopt;
    return parse_stored_modseq(*state->highest_modseq);
}

asio::awaitable<std::unordered_set<std::uint32_t>> changed_oversized_uids(imap::ImapClient& client,
                                                                          std::vector<std::uint32_t> parked,
                                                                          std::optional<std::uint64_t> modseq,
                                                                          bool condstore) {
    std::unordered_set<std::uint32_t> changed;
    // Without a modseq or CONDSTORE nothing can be asked, so every parked UID counts as changed
    // and is fetched again.
    if (!modseq || !condstore) {
        changed.insert(parked.begin(), parked.end());
        co_return changed;
    }
    // The list goes in chunks of 500: 1200 parked UIDs make chunks [0,500), [500,1000) and
    // [1000,1200).
    for (std::size_t pos = 0; pos < parked.size(); pos += kChangedSinceUidsPerCommand) {
        const std::size_t end = std::min(parked.size(), pos + kChangedSinceUidsPerCommand);
        std::string set;
        // The chunk becomes a comma-separated UID set, for example "7,12,40".
        for (std::size_t i = pos; i < end; ++i) set += (set.empty() ? "" : ",") + std::to_string(parked[i]);
        std::vector<std::string> lines;
        try {
            lines = co_await client.command("UID FETCH " + set + " (UID FLAGS) (CHANGEDSINCE " +
                                            std::to_string(*modseq) + ")");
        } catch (const Error& e) {
            // Only a refusal is tolerated: that chunk's UIDs all count as changed and the next
            // chunk is asked; any other error ends the call.
            if (!imap::is_command_refusal(e)) throw;
            changed.insert(parked.begin() + static_cast<std::ptrdiff_t>(pos),
                           parked.begin() + static_cast<std::ptrdiff_t>(end));
            continue;
        }
        // Only FETCH lines for UIDs of this chunk count, so an untagged FETCH about another
        // message marks nothing.
        const std::unordered_set<std::uint32_t> asked(parked.begin() + static_cast<std::ptrdiff_t>(pos),
                                                      parked.begin() + static_cast<std::ptrdiff_t>(end));
        for (const auto& line : lines)
            if (imap::is_untagged_fetch_start(line))
                if (auto uid = imap::fetch_uid_from_line(line); uid && asked.count(*uid)) changed.insert(*uid);
    }
    co_return changed;
}

std::string select_command(std::string_view remote_name, bool condstore) {
    std::string command = "SELECT " + imap::quote_imap(remote_name);
    if (condstore) command += " (CONDSTORE)";
    return command;
}

std::vector<std::string> gmail_labels(const std::vector<std::string>& lines) {
    std::vector<std::string> labels;
    // Labels of every FETCH response are joined in order; repeats are kept.
    for (const auto& fetch : imap::fetch_responses(std::span<const std::string>(lines)))
        if (fetch.gmail_labels) labels.insert(labels.end(), fetch.gmail_labels->begin(), fetch.gmail_labels->end());
    return labels;
}

void report_rejected_message(std::string_view mailbox, std::uint32_t uid, std::string_view error) {
    std::string line = "Pelso rejected " + std::string(mailbox) + " UID " + std::to_string(uid) +
                       " before persistence: " + std::string(error) + "\n";
    // The flush makes the line appear at once rather than when the buffer fills.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void SyncRunState::report(std::string_view phase, std::uint64_t completed, std::optional<std::uint64_t> of) const {
    // Without a callback a report does nothing.
    if (progress) progress(SyncProgress{std::string(phase), completed, of});
}

asio::awaitable<UnsplitBudgetCheckedFetch> fetch_answers_refusing_oversized(SyncSession& session,
                                                                         std::vector<std::uint32_t> uids,
                                                                         std::string items,
                                                                         std::uint64_t literal_budget,
                                                                         std::string reselect_command,
                                                                         std::size_t max_uids) {
    UnsplitBudgetCheckedFetch out;
    // A work queue of UID segments; retries are pushed at the front so they run before the rest.
    std::deque<std::vector<std::uint32_t>> segments;
    if (!uids.empty()) segments.push_back(std::move(uids));
    while (!segments.empty()) {
        auto segment = std::move(segments.front());
        segments.pop_front();
        auto part = co_await imap::fetch_uid_answers_batched(session.client, segment, items, literal_budget, max_uids);
        for (auto& answer : part.answers) out.fetch.answers.push_back(std::move(answer));

        // Success or an error that is not a budget error: failures are kept as they are, and such
        // an error ends the whole fetch with the answers gathered so far.
        if (!part.error || !is_response_budget_error(*part.error)) {
            for (auto& failure : part.failures) out.fetch.failures.push_back(std::move(failure));
            if (part.error) {
                out.fetch.error = std::move(part.error);
                co_return out;
            }
            continue;
        }
        // The batch that broke a budget failed as a whole, at the end of the failures; the
        // connection stopped inside its response and cannot be used again.
        std::vector<std::uint32_t> stopped;
        // The broken batch's UIDs are the trailing failures carrying the budget error's text;
        // inserting at the front keeps them in ascending order.
        while (!part.failures.empty() && failure_is(part.failures.back().second, *part.error)) {
            stopped.insert(stopped.begin(), part.failures.back().first);
            part.failures.pop_back();
        }
        for (auto& failure : part.failures) out.fetch.failures.push_back(std::move(failure));
        // UIDs of the segment not answered, not failed and not in the broken batch were in batches
        // never sent.
        std::unordered_set<std::uint32_t> handled;
        for (const auto& answer : out.fetch.answers) handled.insert(answer.uids.begin(), answer.uids.end());
        for (const auto& failure : out.fetch.failures) handled.insert(failure.first);
        handled.insert(stopped.begin(), stopped.end());
        std::vector<std::uint32_t> unsent;
        for (auto uid : segment)
            if (!handled.count(uid)) unsent.push_back(uid);

        // The connection stopped inside a response, so it is reopened before anything else is
        // sent.
        co_await session.reopen(reselect_command);
        // Unsent UIDs go first into the queue, and the broken batch's singles are pushed in front
        // of them: stopped {5,6,7} and unsent {8,9} give {5},{6},{7},{8,9}.
        if (!unsent.empty()) segments.push_front(std::move(unsent));
        // A broken batch of one UID identifies the oversized message, which is refused and not
        // retried in this fetch.
        if (stopped.size() == 1) {
            // The whole chain: "IMAP connection closed during command" alone would hide the cause.
            out.oversized.emplace_back(stopped.front(), part.error->full_message());
        } else {
            // Each message of the stopped batch alone, so only the oversized one is refused.
            for (auto it = stopped.rbegin(); it != stopped.rend(); ++it) segments.push_front({*it});
        }
    }
    co_return out;
}

asio::awaitable<BudgetCheckedFetch> fetch_uids_refusing_oversized(SyncSession& session,
                                                                  std::vector<std::uint32_t> uids, std::string items,
                                                                  std::uint64_t literal_budget,
                                                                  std::string reselect_command) {
    auto unsplit = co_await fetch_answers_refusing_oversized(session, std::move(uids), std::move(items), literal_budget,
                                                             std::move(reselect_command));
    // The answers are split only after all refusing and retrying is done, keeping the oversized
    // list alongside.
    co_return BudgetCheckedFetch{imap::split_fetch_answers(std::move(unsplit.fetch)), std::move(unsplit.oversized)};
}

}  // namespace pelso::mail::sync_detail
