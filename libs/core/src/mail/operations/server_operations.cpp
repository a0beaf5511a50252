/*
 * Server-side actions on a message's sender: unsubscribing, trashing all mail from a sender, and
 * capping and merging remote search results across accounts. unsubscribe_message reads the stored
 * row, derives a sender cleanup target, and under the account lock tries the unsubscribe action
 * from the stored row. Unless the failed action was one-click, it retries with a freshly fetched
 * copy. The resulting web, one-click or mailto outcome decides whether a page is opened, nothing
 * more is needed, or an email is sent. trash_messages_from_sender connects and authenticates an
 * IMAP client under the account lock, discovers candidate messages and moves them to trash,
 * returning counts.
 */
#include "pelso/mail/operations/server_operations.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/imap/sender_cleanup.hpp"
#include "pelso/mail/operations/message_actions.hpp"
#include "pelso/storage/conversation.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/log.hpp"
#include "pelso/support/text.hpp"

#include <algorithm>

namespace pelso::mail {

namespace {

// Counted in code points that survive control removal, and applied before trimming, so the result
// can be shorter than this.
constexpr std::size_t kMaxSenderNameCharacters = 256;
constexpr std::size_t kMaxRemoteSearchLimit = 500;
constexpr std::size_t kDefaultRemoteSearchLimit = 100;

// C0 controls, DEL and C1 controls; tab and newline are included, so they are dropped before
// trimming.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Used only to trim the ends; interior spaces are kept.
bool is_white_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes lossily, drops control characters, keeps at most 256 code points and trims whitespace.
// For example "  Ann\n " becomes "Ann", and an all-space name becomes nullopt.
std::optional<std::string> clean_sender_name(std::string_view name) {
    std::vector<char32_t> kept;
    for (std::size_t pos = 0; pos < name.size() && kept.size() < kMaxSenderNameCharacters;) {
        char32_t c = text::next_code_point_lossy(name, pos);
        if (!is_control(c)) kept.push_back(c);
    }
    auto first = std::find_if_not(kept.begin(), kept.end(), is_white_space);
    auto last = std::find_if_not(kept.rbegin(), kept.rend(), is_white_space).base();
    // first >= last when nothing or only whitespace is left.
    if (first >= last) return std::nullopt;
    std::string out;
    for (auto it = first; it != last; ++it) text::append_utf8(out, *it);
    return out;
}

Uuid account_of(const MailSummary& row) {
    std::optional<Uuid> id = Uuid::parse(row.account_id);
    if (!id) throw Error("invalid account id in stored message: " + row.account_id, ErrorKind::invalid_input);
    return *id;
}

asio::awaitable<UnsubscribeOutcome> unsubscribe_row(const MailService& service, const MailSummary& row) {
    co_return co_await service.unsubscribe(row);
}

}  // namespace

json::Json to_json(const SenderCleanupTarget& target) {
    json::Json j = json::Json::object();
    j["accountId"] = target.account_id.to_string();
    j["senderName"] = target.sender_name ? json::Json(*target.sender_name) : json::Json(nullptr);
    j["senderAddress"] = target.sender_address;
    return j;
}

json::Json to_json(const UnsubscribeResult& result) {
    json::Json j = json::Json::object();
    // Any kind other than OpenedWeb serialises as "completed".
    j["kind"] = result.kind == UnsubscribeResult::Kind::OpenedWeb ? "opened_web" : "completed";
    j["cleanupTarget"] = result.cleanup_target ? to_json(*result.cleanup_target) : json::Json(nullptr);
    return j;
}

json::Json to_json(const SenderCleanupCounts& counts) {
    json::Json j = json::Json::object();
    j["matched"] = counts.matched;
    j["moved"] = counts.moved;
    j["failed"] = counts.failed;
    return j;
}

// There is no target without a normalisable sender address; the name stays absent when missing or
// when it cleans to nothing.
std::optional<SenderCleanupTarget> sender_cleanup_target(const MailSummary& row, const Uuid& account_id) {
    std::optional<std::string> address = imap::normalize_sender_address(row.from_address);
    if (!address) return std::nullopt;
    SenderCleanupTarget target;
    target.account_id = account_id;
    target.sender_address = std::move(*address);
    if (row.from_name) target.sender_name = clean_sender_name(*row.from_name);
    return target;
}

mime::ComposeMessage unsubscribe_email(const Uuid& account_id, const mime::MailtoAction& action) {
    mime::ComposeMessage message;
    message.account_id = account_id;
    message.to = {action.recipient};
    message.subject = action.subject;
    message.body_text = action.body;
    return message;
}

asio::awaitable<UnsubscribeResult> unsubscribe_message(AccountOperationLocks& locks, MailService service,
                                                       std::string message_id, OpenWebPage open,
                                                       FetchStoredMessage fetch) {
    const Store& store = service.store();
    auto read = [&store, &message_id] { return store.message(message_id); };
    std::optional<MailSummary> row = co_await async::run_blocking(read);
    if (!row) throw Error("Message not found", ErrorKind::not_found);
    const Uuid account_id = account_of(*row);
    UnsubscribeResult result;
    // Computed from the stored row before the lock is taken; it is replaced if the retry uses a
    // fresh copy.
    result.cleanup_target = sender_cleanup_target(*row, account_id);

    // The lock covers the unsubscribe attempt, the retry and the follow-up page or email.
    auto guard = co_await locks.acquire(account_id);
    Account account = co_await enabled_account_for_operation(store, account_id);
    std::optional<UnsubscribeOutcome> outcome;
    std::optional<Error> stored_failure;
    try {
        outcome = co_await unsubscribe_row(service, *row);
    } catch (...) {
        stored_failure = current_exception_as_error();
    }
    if (stored_failure) {
        // A one-click request that failed may have reached the sender: it is not repeated.
        if (row->unsubscribe_kind == "one_click") throw *stored_failure;
        // The stored row may lack what a fresh copy of the message offers (headers only, an old parse).
        MailSummary fresh = co_await fetch(message_id);
        result.cleanup_target = sender_cleanup_target(fresh, account_id);
        // A second failure propagates to the caller unchanged.
        outcome = co_await unsubscribe_row(service, fresh);
    }

    // outcome is set here because either the first attempt succeeded or the retry assigned it; a
    // failing retry throws instead.
    switch (outcome->kind) {
        case UnsubscribeOutcome::Kind::OneClick:
            result.kind = UnsubscribeResult::Kind::Completed;
            break;
        case UnsubscribeOutcome::Kind::Web: {
            // The page-opening callback runs on the blocking pool.
            auto show = [&open, &outcome] { open(outcome->url); };
            co_await async::run_blocking(show);
            result.kind = UnsubscribeResult::Kind::OpenedWeb;
            break;
        }
        case UnsubscribeOutcome::Kind::Mailto:
            // The mailto action becomes an email from this account to the action's recipient,
            // subject and body.
            co_await service.send(account, unsubscribe_email(account_id, outcome->mailto));
            result.kind = UnsubscribeResult::Kind::Completed;
            break;
    }
    co_return result;
}

asio::awaitable<SenderCleanupCounts> trash_messages_from_sender(AccountOperationLocks& locks, MailService service,
                                                               Uuid account_id, std::string sender_address) {
    auto guard = co_await locks.acquire(account_id);
    Account account = co_await enabled_account_for_operation(service.store(), account_id);
    std::string password = co_await service.secret(account);
    imap::ImapClient client = co_await imap::ImapClient::connect(account, service.imap_options());
    std::optional<std::string> sender = imap::normalize_sender_address(sender_address);
    // A sender address that does not normalise throws invalid_input before authentication.
    if (!sender) throw Error("sender address is invalid", ErrorKind::invalid_input);
    co_await client.authenticate(account, std::move(password));
    std::vector<imap::SenderTrashCandidate> candidates =
        co_await service.discover_sender_trash_candidates(client, account, *sender);
    // One move per message found (a message listed in several mailboxes counts once), each moved or failed.
    SenderCleanupOutcome outcome =
        co_await service.trash_messages_from_sender_with_client(client, account, std::move(candidates));
    SenderCleanupCounts counts;
    counts.moved = outcome.moved;
    counts.failed = outcome.failed;
    // Derived rather than reported: 7 moved and 2 failed gives 9 matched.
    counts.matched = outcome.moved + outcome.failed;
    co_return counts;
}

// An absent limit gives 100; a given one is capped at 500, and 0 stays 0.
std::size_t remote_search_limit(const std::optional<std::uint32_t>& limit) {
    if (!limit) return kDefaultRemoteSearchLimit;
    return std::min<std::size_t>(*limit, kMaxRemoteSearchLimit);
}

// Keeps rows that pass the query's filters, sorts them newest first and truncates to limit. Trash
// and Spam are skipped unless the query names a mailbox. The stable sort keeps account order, then
// server order, for equal received_at values.
std::vector<MailSummary> merge_remote_search_results(std::vector<std::vector<MailSummary>> per_account,
                                                     const SearchQuery& query, std::size_t limit) {
    std::vector<MailSummary> kept;
    for (auto& rows : per_account)
        for (auto& row : rows) {
            const std::string_view family = mailbox_family(row.mailbox);
            if (!query.mailbox && (family == "Trash" || family == "Spam")) continue;
            if (query.unread_only && row.is_read) continue;
            if (query.flagged_only && !row.is_flagged) continue;
            if (query.unflagged_only && row.is_flagged) continue;
            kept.push_back(std::move(row));
        }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const MailSummary& a, const MailSummary& b) { return a.received_at > b.received_at; });
    if (kept.size() > limit) kept.resize(limit);
    return kept;
}

}  // namespace pelso::mail
