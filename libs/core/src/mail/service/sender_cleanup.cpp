/*
 * Finds and trashes messages from one exact sender address across an account's received mailboxes.
 * Discovery lists every mailbox and skips the account's Sent, Drafts and Trash and any mailbox the
 * flag, catalogue or Gmail checks reject. It selects each remaining mailbox, checks stored
 * UIDVALIDITY, searches FROM and fetches each hit's header to keep exact matches. Trashing
 * resolves the Trash once, then moves the deduplicated candidates one by one, rechecking
 * UIDVALIDITY before each move and updating the store after it. A failed move is counted and
 * reported, and one that leaves the session out of step gets a new session.
 */
#include "mail/imap/text.hpp"
#include "mail/service/server_moves.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/mail/service.hpp"

#include <cstdio>
#include <functional>
#include <set>

namespace pelso::mail {

namespace {

// Each hit's From header (and Gmail items) in one literal of at most this size.
constexpr std::uint64_t kSenderFetchLiteralBudget = 1024 * 1024;
// The verb passed to verify_stored_uid_validity during discovery, naming the action in a mismatch
// error.
constexpr std::string_view kDiscoveryVerb = "cleaning up this sender from";
// The verb for the checks before a move and for move_selected_message, whose error for a server
// without UID MOVE or UIDPLUS begins with it.
constexpr std::string_view kMoveVerb = "moving sender cleanup messages";

// One line per failed candidate, written to standard error and flushed at once; the clean-up goes
// on with the next candidate.
void report_failed_move(const imap::SenderTrashCandidate& candidate, const Error& error) {
    std::string line = "Pelso could not move sender-cleanup UID " + std::to_string(candidate.uid) + " from " +
                       candidate.remote_name + ": " + error.message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A command that timed out may still be answered, and a reply the framing stopped reading has its rest on
// the connection: either would be read as the next command's answer. A refusal leaves the session usable.
bool leaves_session_out_of_step(const Error& error) {
    // A UIDVALIDITY conflict or a not_found from a move, for example, keeps the current session
    // for the next candidate.
    return error.is(ErrorKind::timeout) || error.is(ErrorKind::io) || error.is(ErrorKind::protocol) ||
           error.is(ErrorKind::budget);
}

}  // namespace

// Fixes the verb; the result is the message's UID in Trash when the server named a copy that
// trusted_copy_uid accepts, otherwise empty.
asio::awaitable<std::optional<std::uint32_t>> move_selected_message_to_trash(
    imap::ImapClient& client, std::string trash, std::uint32_t uid, std::optional<std::int64_t> trash_uid_validity) {
    co_return co_await move_selected_message(client, uid, std::move(trash), std::string(kMoveVerb), trash_uid_validity);
}

// Needs an authenticated client and leaves the last selected mailbox selected. A failure to
// select, search or fetch aborts the whole discovery with the mailbox or UID named, instead of
// skipping it.
asio::awaitable<std::vector<imap::SenderTrashCandidate>> MailService::discover_sender_trash_candidates(
    imap::ImapClient& client, Account account, std::string sender) const {
    std::vector<std::string> listed = co_await imap::list_all_mailboxes(client);
    std::vector<imap::SenderTrashCandidate> candidates;
    std::set<std::string> seen;
    // The account's own Sent, Drafts and Trash, also where the server keeps them in its namespace.
    std::set<std::string> not_received;
    // Names are kept lowercase so the checks below ignore case.
    for (const auto& plan : imap::resolve_mailbox_plans(imap::mailbox_plans(account), imap::MailboxListing{listed, {}}))
        if (plan.family == "Sent" || plan.family == "Drafts" || plan.family == "Trash")
            not_received.insert(text::ascii_lowercase(plan.remote_name));
    const std::string fields = imap::sender_cleanup_fetch_fields(account);
    for (const auto& line : listed) {
        std::optional<imap::ListMailbox> entry = imap::parse_list_mailbox(line);
        if (!entry) continue;
        const std::string& name = entry->name;
        // One server mailbox listed twice in different case is searched once.
        if (!seen.insert(text::ascii_lowercase(name)).second) continue;
        // A Sent, Drafts or Trash mailbox is never searched, whatever its flags say.
        if (not_received.count(text::ascii_lowercase(name))) continue;
        // Every catalogue row that mirrors this remote name; there may be none, one or several.
        auto read_rows = [this, &account, &name] { return store_.mailbox_catalog_states_for_remote(account.id, name); };
        std::vector<MailboxCatalogState> rows = co_await async::run_blocking(read_rows);
        // A mailbox must pass the flag and name check, the catalogue-role check over its rows and,
        // on Gmail, the Gmail check before it is selected.
        if (!imap::sender_cleanup_mailbox_is_received(account, entry->flags, name) ||
            !imap::sender_cleanup_catalogue_roles_are_received(rows) ||
            (imap::is_gmail(account) && !imap::gmail_sender_cleanup_mailbox_is_received(account, entry->flags, name)))
            continue;

        std::vector<std::string> selected;
        try {
            // A received mailbox that cannot be selected fails the whole discovery.
            selected = co_await client.command("SELECT " + imap::quote_imap(name));
        } catch (...) {
            throw current_exception_as_error().with_context("cannot inspect received mailbox " + name);
        }
        std::optional<std::uint32_t> uid_validity = imap::parse_uid_validity(selected);
        if (!uid_validity)
            throw Error("provider omitted UIDVALIDITY for received mailbox " + name, ErrorKind::protocol);
        // Every catalogue row for the mailbox must match the server's current UIDVALIDITY, or a
        // conflict stops discovery, since its stored UIDs would name other messages.
        for (const auto& row : rows) verify_stored_uid_validity(row.uid_validity, *uid_validity, kDiscoveryVerb);

        std::vector<std::string> searched;
        try {
            searched = co_await client.command("UID SEARCH FROM " + imap::quote_imap(sender));
        } catch (...) {
            throw current_exception_as_error().with_context("cannot search received mailbox " + name);
        }
        // Each hit costs a separate FETCH on the selected mailbox.
        for (std::uint32_t uid : imap::parse_search_uids(searched)) {
            const std::string at = name + " UID " + std::to_string(uid);
            imap::ImapResponse response;
            try {
                // The reply is bounded by kSenderFetchLiteralBudget; a failure here, an oversized
                // reply included, fails discovery with the UID named.
                response = co_await client.command_with_literal_limited(
                    "UID FETCH " + std::to_string(uid) + " (" + fields + ")", kSenderFetchLiteralBudget);
            } catch (...) {
                throw current_exception_as_error().with_context("cannot verify sender in " + at);
            }
            std::optional<imap::ImapLiteral> header = response.take_header_literal_for(uid);
            // A hit without a header literal is a protocol error, not a skip, since its sender
            // cannot be verified.
            if (!header) throw Error("provider omitted From header for " + at, ErrorKind::protocol);
            // The server's search matches substrings; only the exact address counts.
            if (imap::sender_address_from_headers(header->data) != sender) continue;

            imap::SenderTrashCandidate candidate;
            // On Gmail a hit counts only when its labels mark it received, and its X-GM-MSGID is
            // kept; missing or malformed data stops discovery.
            if (imap::is_gmail(account)) {
                std::optional<bool> received = imap::gmail_sender_cleanup_is_received(response.lines);
                if (!received)
                    throw Error("provider omitted or malformed X-GM-LABELS for " + at, ErrorKind::protocol);
                if (!*received) continue;
                candidate.gmail_message_id = imap::gmail_message_id(response.lines);
                if (!candidate.gmail_message_id)
                    throw Error("provider omitted or malformed X-GM-MSGID for " + at, ErrorKind::protocol);
            }
            candidate.remote_name = name;
            candidate.uid = uid;
            // The UIDVALIDITY seen at SELECT, checked again right before the move.
            candidate.uid_validity = *uid_validity;
            // One locator per catalogue row, each with that row's stored UIDVALIDITY, so the store
            // update can move every local copy; with no rows the candidate has no locators.
            for (const auto& row : rows) {
                imap::SenderTrashLocalLocator locator;
                locator.remote_name = name;
                locator.mailbox = row.mailbox;
                locator.stored_uid_validity = row.uid_validity;
                locator.uid = uid;
                locator.uid_validity = *uid_validity;
                candidate.locators.push_back(std::move(locator));
            }
            candidates.push_back(std::move(candidate));
        }
    }
    co_return candidates;
}

// Moves one candidate to Trash on an authenticated client, then records the move in the store.
asio::awaitable<void> MailService::trash_sender_candidate(imap::ImapClient& client, Account account,
                                                          imap::SenderTrashCandidate candidate,
                                                          imap::MailboxPlan trash_plan) const {
    // Each remote identity is reselected and checked against its own UIDVALIDITY and the stored
    // one of every locator whose remote name matches case-insensitively; any mismatch throws a
    // conflict before anything moves.
    for (const auto& [name, uid_validity] : imap::sender_trash_remote_identities(candidate)) {
        std::vector<std::string> selected = co_await client.command("SELECT " + imap::quote_imap(name));
        std::optional<std::uint32_t> current = imap::parse_uid_validity(selected);
        if (!current) throw Error("IMAP server omitted UIDVALIDITY before sender cleanup move", ErrorKind::protocol);
        verify_stored_uid_validity(uid_validity, *current, kMoveVerb);
        for (const auto& locator : candidate.locators)
            if (text::iequals(locator.remote_name, name))
                verify_stored_uid_validity(locator.stored_uid_validity, *current, kMoveVerb);
    }
    // The candidate's own mailbox was checked last and is the one selected.
    auto read_trash = [this, &account, &trash_plan] {
        return store_.mailbox_catalog_state(account.id, trash_plan.mailbox);
    };
    // A Trash with no catalogue state gives no expected UIDVALIDITY, so any COPYUID naming this
    // source UID is accepted.
    std::optional<MailboxCatalogState> trash = co_await async::run_blocking(read_trash);
    std::optional<std::int64_t> trash_validity;
    if (trash) trash_validity = trash->uid_validity;
    std::optional<std::uint32_t> trash_uid =
        co_await move_selected_message_to_trash(client, trash_plan.remote_name, candidate.uid, trash_validity);
    std::vector<std::pair<std::string, std::uint32_t>> places;
    // Every local copy is moved in the store to the Trash mailbox, with trash_uid empty when the
    // server named no accepted copy.
    for (const auto& locator : candidate.locators) places.emplace_back(locator.mailbox, locator.uid);
    auto record = [this, &account, &places, &trash_uid, &trash_plan] {
        store_.move_messages_to_destination(account.id, places, trash_plan.mailbox, trash_uid);
    };
    co_await async::run_blocking(record);
}

// Deduplicated candidates are moved in order, counting each in moved or failed; the method throws
// only when no Trash can be resolved, and logs out first.
asio::awaitable<SenderCleanupOutcome> MailService::trash_messages_from_sender_with_client(
    imap::ImapClient& client, Account account, std::vector<imap::SenderTrashCandidate> candidates) const {
    SenderCleanupOutcome outcome;
    // Set when no session could be opened again: the remaining candidates fail with it.
    std::optional<Error> session_lost;
    // The Trash as sync names it; a server without one fails the clean-up before anything moves.
    std::function<asio::awaitable<imap::ImapClient>()> reopen = [this, &account] { return open_session(account); };
    std::optional<imap::MailboxPlan> trash_plan;
    std::optional<Error> no_trash;
    // With no candidates no listing is read and nothing throws; the session is just logged out.
    if (!candidates.empty()) {
        // Only the Trash family's plans are resolved against the listing.
        imap::MailboxListing listing = co_await imap::mailbox_listing_or_reopen(client, imap::family_plans(account, "Trash"), reopen);
        try {
            // A failure is held in no_trash so the session can be logged out before it is thrown.
            trash_plan = move_destination(account, imap::MailboxAction::Trash, listing);
        } catch (...) {
            no_trash = current_exception_as_error();
        }
    }
    if (no_trash) {
        co_await logout_ignoring_outcome(client);
        throw *no_trash;
    }
    for (auto& candidate : imap::deduplicate_sender_trash_candidates(account, std::move(candidates))) {
        // Once a reopen has failed, each later candidate gets that same error without touching the
        // server.
        std::optional<Error> failure = session_lost;
        if (!failure) {
            try {
                co_await trash_sender_candidate(client, account, candidate, *trash_plan);
            } catch (...) {
                failure = current_exception_as_error();
            }
        }
        if (!failure) {
            ++outcome.moved;
            continue;
        }
        report_failed_move(candidate, *failure);
        ++outcome.failed;
        // A reopen follows only a failure that leaves the session out of step, and only while a
        // session exists: a conflict keeps the current session, a timeout replaces it.
        if (session_lost || !leaves_session_out_of_step(*failure)) continue;
        // The next move gets a session of its own.
        try {
            // A failed reopen sets session_lost, so no later candidate uses the stale client.
            client = co_await open_session(account);
        } catch (...) {
            session_lost = current_exception_as_error();
        }
    }
    // With session_lost the client is stale, so no LOGOUT is sent on it.
    if (!session_lost) co_await logout_ignoring_outcome(client);
    co_return outcome;
}

}  // namespace pelso::mail
