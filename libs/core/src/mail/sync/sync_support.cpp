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

json::Json to_json(const SyncResult& result) {
    json::Json messages = json::Json::array();
    for (const auto& m : result.new_messages) messages.push_back(to_json(m));
    json::Json out = json::Json::object();
    out["syncedCount"] = result.synced_count;
    out["newMessages"] = std::move(messages);
    return out;
}

std::uint32_t clamp_sync_batch_size(std::uint32_t requested) {
    return std::clamp<std::uint32_t>(requested, 1, kMaxSyncBatchSize);
}

std::optional<std::uint64_t> parse_stored_modseq(std::string_view text) {
    return imap::text::parse_unsigned<std::uint64_t>(text);
}

}  // namespace pelso::mail

namespace pelso::mail::sync_detail {

namespace {

constexpr std::string_view kRefusal = "IMAP command failed:";
// The framing's texts for a literal refused before it was read.
constexpr std::string_view kLiteralBudgetErrors[] = {
    "IMAP literal exceeds per-message safety limit",
    "IMAP response literals exceed the ",
    "mime_raw_message_too_large",
};

bool failure_is(const std::string& text, const Error& error) {
    return text == error.message() || text == error.full_message();
}

}  // namespace

asio::awaitable<void> SyncSession::reopen(std::string select) {
    auto fresh_secret = co_await async::run_blocking(secret);
    client = co_await imap::ImapClient::connect(account, options);
    co_await client.authenticate(account, std::move(fresh_secret));
    co_await client.command(std::move(select));
}

bool is_imap_refusal(const Error& error) { return error.message().starts_with(kRefusal); }

bool is_literal_budget_error(const Error& error) {
    return std::any_of(std::begin(kLiteralBudgetErrors), std::end(kLiteralBudgetErrors),
                       [&](std::string_view text) { return error.message().starts_with(text); });
}

std::string select_command(std::string_view remote_name, bool condstore) {
    std::string command = "SELECT " + imap::quote_imap(remote_name);
    if (condstore) command += " (CONDSTORE)";
    return command;
}

std::vector<std::string> gmail_labels(const std::vector<std::string>& lines) {
    std::vector<std::string> labels;
    for (const auto& fetch : imap::fetch_responses(std::span<const std::string>(lines)))
        if (fetch.gmail_labels) labels.insert(labels.end(), fetch.gmail_labels->begin(), fetch.gmail_labels->end());
    return labels;
}

void report_rejected_message(std::string_view mailbox, std::uint32_t uid, std::string_view error) {
    std::string line = "Pelso rejected " + std::string(mailbox) + " UID " + std::to_string(uid) +
                       " before persistence: " + std::string(error) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void SyncRunState::report(std::string_view phase, std::uint64_t completed, std::optional<std::uint64_t> of) const {
    if (progress) progress(SyncProgress{std::string(phase), completed, of});
}

asio::awaitable<BudgetCheckedFetch> fetch_uids_refusing_oversized(SyncSession& session,
                                                                  std::vector<std::uint32_t> uids, std::string items,
                                                                  std::uint64_t literal_budget,
                                                                  std::string reselect_command) {
    BudgetCheckedFetch out;
    std::deque<std::vector<std::uint32_t>> segments;
    if (!uids.empty()) segments.push_back(std::move(uids));
    while (!segments.empty()) {
        auto segment = std::move(segments.front());
        segments.pop_front();
        auto part = co_await imap::fetch_uid_data_batched(session.client, segment, items, literal_budget);
        for (auto& response : part.responses) out.fetch.responses.push_back(std::move(response));

        if (!part.error || !is_literal_budget_error(*part.error)) {
            for (auto& failure : part.failures) out.fetch.failures.push_back(std::move(failure));
            if (part.error) {
                out.fetch.error = std::move(part.error);
                co_return out;
            }
            continue;
        }
        // The batch that met the oversized literal failed as a whole, at the end of the failures; the
        // connection stopped inside that literal and cannot be used again.
        std::vector<std::uint32_t> stopped;
        while (!part.failures.empty() && failure_is(part.failures.back().second, *part.error)) {
            stopped.insert(stopped.begin(), part.failures.back().first);
            part.failures.pop_back();
        }
        for (auto& failure : part.failures) out.fetch.failures.push_back(std::move(failure));
        std::unordered_set<std::uint32_t> handled;
        for (const auto& response : out.fetch.responses) handled.insert(response.first);
        for (const auto& failure : out.fetch.failures) handled.insert(failure.first);
        handled.insert(stopped.begin(), stopped.end());
        std::vector<std::uint32_t> unsent;
        for (auto uid : segment)
            if (!handled.count(uid)) unsent.push_back(uid);

        co_await session.reopen(reselect_command);
        if (!unsent.empty()) segments.push_front(std::move(unsent));
        if (stopped.size() == 1) {
            out.oversized.emplace_back(stopped.front(), part.error->message());
        } else {
            // Each message of the stopped batch alone, so only the oversized one is refused.
            for (auto it = stopped.rbegin(); it != stopped.rend(); ++it) segments.push_front({*it});
        }
    }
    co_return out;
}

}  // namespace pelso::mail::sync_detail
