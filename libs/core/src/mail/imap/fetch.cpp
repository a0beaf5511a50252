/*
 * Fetches data for many UIDs with as few UID FETCH commands as the command length and a per-batch
 * count allow. uid_fetch_command_batches cuts the UID list. fetch_uid_answers_batched sends each
 * batch under a literal budget scaled to its size; it halves batches the server refuses and stops
 * at any other failure. The split functions then regroup each batch's lines and literals into one
 * response per UID. The remaining functions build the item lists and single-message commands for
 * catalogue, sync, display and flag changes.
 */
#include "pelso/mail/imap/fetch.hpp"

#include "pelso/mail/imap/mailboxes.hpp"
#include "pelso/mail/imap/response.hpp"

#include <deque>
#include <unordered_map>
#include <limits>

namespace pelso::imap {

namespace {

// "UID FETCH ", " (" and ")".
constexpr std::size_t kFetchCommandFrame = 13;

// The sync list; kContentHeaderFields also asks for MIME-VERSION, CONTENT-TYPE and
// CONTENT-TRANSFER-ENCODING.
constexpr std::string_view kSyncHeaderFields =
    "BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC BCC REPLY-TO SUBJECT MESSAGE-ID IN-REPLY-TO REFERENCES LIST-ID "
    "LIST-UNSUBSCRIBE LIST-UNSUBSCRIBE-POST PRECEDENCE AUTO-SUBMITTED)]";
constexpr std::string_view kContentHeaderFields =
    "BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC BCC REPLY-TO SUBJECT MESSAGE-ID IN-REPLY-TO REFERENCES MIME-VERSION "
    "CONTENT-TYPE CONTENT-TRANSFER-ENCODING LIST-ID LIST-UNSUBSCRIBE LIST-UNSUBSCRIBE-POST PRECEDENCE AUTO-SUBMITTED)]";

// UIDs are comma-joined in the given order, without ranges: {5, 17} gives "5,17", and an empty
// list gives an empty string.
std::string uid_set(const std::vector<std::uint32_t>& uids) {
    std::string set;
    for (std::uint32_t uid : uids) {
        if (!set.empty()) set += ',';
        set += std::to_string(uid);
    }
    return set;
}

// The UID each response of a batch belongs to, with the lines it spans (literals are not copied): a
// FETCH response's own UID item; any other response (the tagged status) stays with the FETCH before it.
std::vector<std::pair<std::uint32_t, std::vector<std::string>>> lines_by_uid(const ImapResponse& batch) {
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> out;
    std::optional<std::uint32_t> current;
    for (auto& item : read_imap_response_uids(std::span<const std::string>(batch.lines))) {
        if (item.fetch) current = item.fetch->uid;
        // Items before the first FETCH response are dropped, because no UID is known for them yet.
        if (current) out.emplace_back(*current, std::move(item.lines));
    }
    return out;
}

}  // namespace

// Splits `uids`, in order, into batches of at most max_uids. Each command's length (frame plus
// items plus digits and commas) stays within kMaxCommandBytes, except that a UID is always placed
// in an empty batch, so one long UID is never rejected here. Example: items "FLAGS" start the
// length at 18; with max_uids 2 and room under kMaxCommandBytes, UIDs 7 and 42 bring it to 19,
// then 22, in one batch.
std::vector<std::vector<std::uint32_t>> uid_fetch_command_batches(const std::vector<std::uint32_t>& uids,
                                                                  std::string_view items, std::size_t max_uids) {
    std::vector<std::vector<std::uint32_t>> batches;
    std::vector<std::uint32_t> current;
    std::size_t length = kFetchCommandFrame + items.size();
    for (std::uint32_t uid : uids) {
        std::size_t digits = std::to_string(uid).size();
        if (!current.empty() &&
            (current.size() >= max_uids || length + 1 + digits > kMaxCommandBytes)) {
            batches.push_back(std::move(current));
            current.clear();
            length = kFetchCommandFrame + items.size();
        }
        length += digits + (current.empty() ? 0 : 1);
        current.push_back(uid);
    }
    if (!current.empty()) batches.push_back(std::move(current));
    return batches;
}

// Turns one batch answer into one response per requested UID, in request order; a UID without data
// gets an empty response. Lines and UID-tagged literals go to the first slot of their UID. Lines
// for UIDs not asked for, and literals without a UID, are dropped. A UID listed twice gets a copy
// of the lines but no literals. The answer's response is emptied afterwards.
std::vector<std::pair<std::uint32_t, ImapResponse>> split_fetch_answer(FetchAnswer& answer) {
    const auto& uids = answer.uids;
    std::unordered_map<std::uint32_t, std::size_t> slot;
    slot.reserve(uids.size());
    for (std::size_t i = 0; i < uids.size(); ++i) slot.emplace(uids[i], i);
    std::vector<std::pair<std::uint32_t, ImapResponse>> out;
    out.reserve(uids.size());
    for (auto uid : uids) out.emplace_back(uid, ImapResponse{});
    for (auto& [uid, lines] : lines_by_uid(answer.response))
        if (auto it = slot.find(uid); it != slot.end())
            for (auto& line : lines) out[it->second].second.lines.push_back(std::move(line));
    for (auto& literal : answer.response.literals) {
        if (!literal.uid) continue;
        if (auto it = slot.find(*literal.uid); it != slot.end())
            out[it->second].second.literals.push_back(std::move(literal));
    }
    for (std::size_t i = 0; i < uids.size(); ++i)
        if (std::size_t first = slot.at(uids[i]); first != i) out[i].second.lines = out[first].second.lines;
    answer.response = {};
    return out;
}

// Keeps batch order, so responses follow the UID order across batches; failures and the stopping
// error pass through unchanged.
BatchedUidFetch split_fetch_answers(UnsplitUidFetch unsplit) {
    BatchedUidFetch result;
    for (auto& answer : unsplit.answers)
        for (auto& entry : split_fetch_answer(answer)) result.responses.push_back(std::move(entry));
    result.failures = std::move(unsplit.failures);
    result.error = std::move(unsplit.error);
    return result;
}

// Moves out what belongs to `uid`: its lines, and its literals, which leave `batch`. The remaining
// literals are compacted in place in their old order; literals with no UID stay.
ImapResponse isolate_fetch_response_for_uid(ImapResponse& batch, std::uint32_t uid) {
    ImapResponse out;
    for (auto& [item_uid, lines] : lines_by_uid(batch))
        if (item_uid == uid)
            for (auto& line : lines) out.lines.push_back(std::move(line));
    auto keep = batch.literals.begin();
    for (auto it = batch.literals.begin(); it != batch.literals.end(); ++it) {
        if (it->uid == uid) {
            out.literals.push_back(std::move(*it));
        } else {
            if (keep != it) *keep = std::move(*it);
            ++keep;
        }
    }
    batch.literals.erase(keep, batch.literals.end());
    return out;
}

// Each batch is sent as one UID FETCH. Answers are collected unsplit, one per batch that
// succeeded, alongside per-UID failures.
asio::awaitable<UnsplitUidFetch> fetch_uid_answers_batched(ImapClient& client, std::vector<std::uint32_t> uids,
                                                           std::string items, std::uint64_t literal_budget_per_message,
                                                           std::size_t max_uids) {
    UnsplitUidFetch result;
    auto batches = uid_fetch_command_batches(uids, items, max_uids);
    std::deque<std::vector<std::uint32_t>> queue(std::make_move_iterator(batches.begin()),
                                                 std::make_move_iterator(batches.end()));
    while (!queue.empty()) {
        std::vector<std::uint32_t> batch = std::move(queue.front());
        queue.pop_front();
        // A batch's total literal budget is the per-message budget times its UID count, saturated
        // at the largest uint64 instead of wrapping.
        std::uint64_t budget = literal_budget_per_message;
        if (batch.size() > 1 && budget > std::numeric_limits<std::uint64_t>::max() / batch.size())
            budget = std::numeric_limits<std::uint64_t>::max();
        else
            budget *= batch.size();
        std::string command = "UID FETCH " + uid_set(batch) + " (" + items + ")";
        ImapResponse response;
        std::optional<Error> failure;
        try {
            response = co_await client.command_with_literal_budgets(std::move(command), literal_budget_per_message, budget);
        } catch (const Error& e) {
            failure = e;
        }
        if (!failure) {
            result.answers.push_back(FetchAnswer{std::move(batch), std::move(response)});
            continue;
        }
        // A refused batch is split with the extra UID in the lower half (5 UIDs give 3 and 2).
        // Both halves go to the front of the queue, lower first, so the order is kept. A refused
        // single UID is recorded as a failure, and the run carries on.
        if (is_command_refusal(*failure)) {
            if (batch.size() > 1) {
                std::size_t first = (batch.size() + 1) / 2;
                std::vector<std::uint32_t> upper(batch.begin() + static_cast<std::ptrdiff_t>(first), batch.end());
                batch.resize(first);
                queue.push_front(std::move(upper));
                queue.push_front(std::move(batch));
            } else {
                result.failures.emplace_back(batch.front(), failure->message());
            }
            continue;
        }
        // Any other error ends the run. The current batch's UIDs are listed as failed and the
        // error is kept, while batches still queued are neither sent nor listed.
        for (std::uint32_t uid : batch) result.failures.emplace_back(uid, failure->message());
        result.error = std::move(failure);
        break;
    }
    co_return result;
}

asio::awaitable<BatchedUidFetch> fetch_uid_data_batched(ImapClient& client, std::vector<std::uint32_t> uids,
                                                        std::string items, std::uint64_t literal_budget_per_message) {
    co_return split_fetch_answers(
        co_await fetch_uid_answers_batched(client, std::move(uids), std::move(items), literal_budget_per_message));
}

// The catalogue and sync lists differ only in their header fields; X-GM-LABELS is asked for Gmail
// accounts only.
std::string catalogue_fetch_fields(const Account& account) {
    std::string items = "FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE ";
    if (is_gmail(account)) items += "X-GM-LABELS ";
    return items + std::string(kContentHeaderFields);
}

std::string catalogue_sync_fetch_fields(const Account& account) {
    std::string items = "FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE ";
    if (is_gmail(account)) items += "X-GM-LABELS ";
    return items + std::string(kSyncHeaderFields);
}

// The catalogue list without RFC822.SIZE.
std::string selective_metadata_fetch_fields(const Account& account) {
    std::string items = is_gmail(account) ? "FLAGS INTERNALDATE X-GM-LABELS BODYSTRUCTURE "
                                          : "FLAGS INTERNALDATE BODYSTRUCTURE ";
    return items + std::string(kContentHeaderFields);
}

// BODY.PEEK fetches the whole message without setting \Seen, as IMAP defines for PEEK.
std::string hydration_fetch_command(const Account& account, std::uint32_t uid) {
    std::string items = is_gmail(account) ? "FLAGS INTERNALDATE X-GM-LABELS BODY.PEEK[]" : "FLAGS INTERNALDATE BODY.PEEK[]";
    return "UID FETCH " + std::to_string(uid) + " (" + items + ")";
}

std::string raw_message_fetch_command(std::uint32_t uid) { return "UID FETCH " + std::to_string(uid) + " (BODY.PEEK[])"; }

// Path {1, 2} with 4096 bytes gives BODY.PEEK[1.2]<0.4096>, the first 4096 octets. An empty path
// asks for TEXT, the message body after its top-level header.
std::string section_partial_fetch_command(std::uint32_t uid, const std::vector<std::uint32_t>& part_path,
                                          std::uint64_t bytes) {
    std::string section;
    for (std::uint32_t n : part_path) section += (section.empty() ? "" : ".") + std::to_string(n);
    if (section.empty()) section = "TEXT";
    return "UID FETCH " + std::to_string(uid) + " (BODY.PEEK[" + section + "]<0." + std::to_string(bytes) + ">)";
}

// The SILENT form asks the server not to answer with the message's new flags.
std::string set_read_command(std::uint32_t uid, bool read) {
    return "UID STORE " + std::to_string(uid) + (read ? " +FLAGS.SILENT" : " -FLAGS.SILENT") + " (\\Seen)";
}

}  // namespace pelso::imap
