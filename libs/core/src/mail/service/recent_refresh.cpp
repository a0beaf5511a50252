/*
 * Re-reads recent mail in the account's main mailboxes into the catalogue, limited to a total
 * number of messages. A first pass over one session SELECTs each planned mailbox, proves its
 * UIDVALIDITY against the stored catalogue state, and collects the UIDs found since the window
 * start, newest first. `allocate_recent_refresh_uids` then divides the budget among the mailboxes.
 * A second pass reselects each mailbox that got UIDs, fetches catalogue fields and a short snippet
 * for each one, parses the rows on blocking threads, and writes them together with flags captured
 * just before. The written rows are returned.
 */
#include "mail/service/server_moves.hpp"
#include "pelso/mail/imap/bodystructure.hpp"
#include "pelso/mail/imap/display_plan.hpp"
#include "pelso/mail/imap/fetch.hpp"
#include "pelso/mail/imap/framing.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/mail/imap/recent_refresh.hpp"
#include "pelso/mail/imap/response.hpp"
#include "pelso/mail/sync/catalog_rows.hpp"
#include "pelso/mail/mime/snippet.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/support/log.hpp"

#include <algorithm>
#include <functional>

namespace pelso::mail {

namespace {

// The metadata of one message may bring at most this much in literals; its snippet this many bytes.
constexpr std::uint64_t kRecentMetadataLiteralBudget = 25ull * 1024 * 1024;
// This serves as both the length asked for in the partial fetch and that literal's budget.
constexpr std::uint64_t kRecentSnippetBytes = 8192;
constexpr std::string_view kRefreshVerb = "refreshing recent";

// The labels of every FETCH in the response are pooled, and `gmail_all_mail_is_archive` alone
// decides from them whether the All Mail copy counts as archived.
bool archive_copy_is_archived(const imap::ImapResponse& response) {
    std::vector<std::string> labels;
    for (const auto& fetch : imap::fetch_responses(response))
        if (fetch.gmail_labels) labels.insert(labels.end(), fetch.gmail_labels->begin(), fetch.gmail_labels->end());
    return imap::gmail_all_mail_is_archive(labels);
}

// The snippet from the first 8192 bytes of the message's first planned text part; "" when its structure
// cannot be read, it has no text part, or the server sends nothing for it.
asio::awaitable<std::string> recent_snippet(imap::ImapClient& client, std::uint32_t uid,
                                            const imap::ImapResponse& metadata) {
    std::optional<imap::MimePart> first;
    try {
        // The snippet source is the first text part in the selective plan; the structure is parsed
        // from the metadata response already in hand, with no extra round trip.
        imap::SelectivePlan plan = imap::selective_plan(imap::parse_bodystructure_response(metadata));
        if (!plan.text_parts.empty()) first = plan.text_parts.front().part;
    } catch (const Error&) {
        // An unreadable structure only costs the snippet.
    }
    // No text part, or an unreadable structure: the row gets an empty snippet, but it is still
    // catalogued.
    if (!first) co_return std::string();
    imap::ImapResponse partial = co_await client.command_with_literal_limited(
        imap::section_partial_fetch_command(uid, first->path, kRecentSnippetBytes), kRecentSnippetBytes);
    std::optional<imap::ImapLiteral> literal = partial.take_body_literal_for(uid, imap::response_body_section(first->path));
    // A server that sends no literal for the section also yields an empty snippet rather than an
    // error.
    if (!literal) co_return std::string();
    // The part's headers are placed around the partial bytes before `snippet_from_partial` reads
    // them.
    co_return mime::snippet_from_partial(imap::mime_part_headers(*first, literal->data));
}

}  // namespace

asio::awaitable<std::vector<MailSummary>> MailService::refresh_recent_main_mailboxes(Account account,
                                                                                     Timestamp window_start,
                                                                                     std::uint32_t budget,
                                                                                     bool leave_new_inbox_mail) const {
    std::vector<MailSummary> refreshed;
    // A zero budget returns an empty list without opening any session.
    if (budget == 0) co_return refreshed;
    imap::ImapClient client = co_await open_session(account);

    // Without a listing the account's own mailbox names are used.
    std::function<asio::awaitable<imap::ImapClient>()> reopen = [this, &account] { return open_session(account); };
    // If listing fails, `reopen` supplies a new session, and the account's own plans stand in for
    // the listing.
    imap::MailboxListing listed = co_await imap::mailbox_listing_or_reopen(client, imap::mailbox_plans(account), reopen);
    std::vector<imap::MailboxPlan> plans =
        imap::refresh_main_mailbox_plans(imap::resolve_mailbox_plans(imap::mailbox_plans(account), listed));
    const std::string since = imap::imap_since_date(window_start);

    std::vector<imap::RecentRefreshWork> work;
    for (auto& plan : plans) {
        // INBOX is held to a stricter rule: if it cannot be selected or has no catalogue, the
        // whole refresh fails, while any other mailbox is simply skipped.
        const bool inbox = plan.family == "INBOX";
        std::vector<std::string> selected;
        std::optional<Error> unavailable;
        try {
            selected = co_await client.command("SELECT " + imap::quote_imap(plan.remote_name));
        } catch (...) {
            unavailable = current_exception_as_error();
        }
        if (unavailable) {
            if (inbox) throw unavailable->with_context("IMAP server does not expose an inbox");
            spdlog::debug("recent refresh mailbox unavailable error={} mailbox={}", unavailable->full_message(),
                          plan.mailbox);
            // A SELECT that timed out or lost its framing may still answer: the next command would read
            // that answer as its own, so the refresh goes on over a new session.
            if (!imap::is_command_refusal(*unavailable)) client = co_await reopen();
            continue;
        }
        // Without UIDVALIDITY the stored UIDs cannot be tied to this mailbox, so the refresh
        // stops.
        std::optional<std::uint32_t> uid_validity = imap::parse_uid_validity(selected);
        if (!uid_validity) throw Error("IMAP server omitted UIDVALIDITY after SELECT", ErrorKind::protocol);
        auto read_state = [this, &account, &plan] { return store_.mailbox_catalog_state(account.id, plan.mailbox); };
        std::optional<MailboxCatalogState> state = co_await async::run_blocking(read_state);
        // A mailbox that has never been synced has no state to refresh against.
        if (!state) {
            if (inbox)
                throw Error("mailbox catalogue is not initialized; sync the account before refreshing recent mail",
                            ErrorKind::not_found);
            continue;
        }
        // The check compares the stored UIDVALIDITY with the value SELECT returned; `kRefreshVerb`
        // names this operation for it.
        verify_stored_uid_validity(state->uid_validity, *uid_validity, kRefreshVerb);
        std::vector<std::string> found = co_await client.command(imap::recent_uid_search_command(since));
        imap::RecentRefreshWork item;
        item.catalog_state = std::move(*state);
        item.plan = plan;
        item.candidate_uids = imap::recent_uids_newest_first(imap::parse_search_uids(found));
        // Only messages the catalogue already reaches are refreshed. For example, with stored UIDs
        // {10, 15, 20} and candidates {25, 20, 12}, only {20, 12} remain; with nothing stored,
        // every candidate is dropped.
        if (inbox && leave_new_inbox_mail) {
            auto read_highest = [this, &account, &plan]() -> std::optional<std::uint32_t> {
                auto stored = store_.mailbox_uids(account.id, plan.mailbox);
                if (stored.empty()) return std::nullopt;
                return *stored.rbegin();
            };
            const auto highest = co_await async::run_blocking(read_highest);
            std::erase_if(item.candidate_uids, [&highest](std::uint32_t uid) { return !highest || uid > *highest; });
        }
        item.uid_validity = *uid_validity;
        work.push_back(std::move(item));
    }
    // This fills each item's `selected_uids` from its candidates so the total stays within
    // `budget`; items left empty are skipped below.
    imap::allocate_recent_refresh_uids(work, budget);

    const std::string items = imap::catalogue_fetch_fields(account);
    for (const auto& item : work) {
        if (item.selected_uids.empty()) continue;
        const std::string& mailbox = item.plan.mailbox;
        // The expected flags are read before any FETCH and given to the upsert together with the
        // new rows.
        auto capture = [this, &account, &item, &mailbox] {
            return store_.capture_recent_catalogue_expected_flags(account.id, mailbox, item.selected_uids);
        };
        std::vector<ExpectedMessageFlags> captured = co_await async::run_blocking(capture);
        // The first pass left the last planned mailbox selected, so each mailbox is selected again
        // before its UIDs are fetched.
        co_await client.command("SELECT " + imap::quote_imap(item.plan.remote_name));

        std::vector<MailSummary> records;
        for (std::uint32_t uid : item.selected_uids) {
            imap::ImapResponse response = co_await client.command_with_literal_limited(
                "UID FETCH " + std::to_string(uid) + " (" + items + ")", kRecentMetadataLiteralBudget);
            // Still in another mailbox: not an archived message.
            if (item.plan.archive_is_all_mail && !archive_copy_is_archived(response)) continue;
            std::string snippet = co_await recent_snippet(client, uid, response);
            std::optional<imap::ImapLiteral> header = response.take_header_literal_for(uid);
            // A UID with no header literal, for example one expunged since the search, is skipped
            // rather than failing the refresh.
            if (!header) continue;
            // Capturing by reference is enough because the lambda finishes before this iteration
            // ends; `snippet` is moved into the row.
            auto parse = [&] {
                return mail::parse_catalog_message(account.id, mailbox, uid, response.lines, header->data,
                                                   std::move(snippet));
            };
            records.push_back(co_await async::run_blocking(parse));
        }
        auto write = [this, &account, &item, &mailbox, &records, &captured] {
            store_.upsert_recent_catalog_messages(records, captured);
            // A negative `remote_total` is stored as 0 (for example, -1 becomes 0), and
            // `historical_complete` is kept unchanged.
            store_.save_mailbox_catalog_state(account.id, mailbox, item.plan.remote_name, item.uid_validity,
                                              std::max<std::int64_t>(item.catalog_state.remote_total, 0),
                                              item.catalog_state.historical_complete);
        };
        co_await async::run_blocking(write);
        // Rows join the result only after their mailbox's write has finished.
        refreshed.insert(refreshed.end(), std::make_move_iterator(records.begin()),
                         std::make_move_iterator(records.end()));
    }
    co_await logout_ignoring_outcome(client);
    co_return refreshed;
}

}  // namespace pelso::mail
