#include "mail/service/server_moves.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/mail/action_sessions.hpp"
#include "pelso/support/log.hpp"

#include <functional>

namespace pelso::mail {

namespace {

constexpr std::string_view kDeleteVerb = "permanently deleting";
constexpr std::string_view kMoveVerb = "moving";
constexpr std::string_view kMoveWithoutUidplusVerb = "moving this message";

// Why the selected mailbox must not be touched: no UIDVALIDITY, or another one than the catalogue's.
std::optional<Error> identity_refusal(std::optional<std::uint32_t> current, std::int64_t stored, std::string_view verb) {
    if (!current) return Error("IMAP server omitted UIDVALIDITY after SELECT", ErrorKind::protocol);
    try {
        verify_stored_uid_validity(stored, *current, verb);
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

// `source` selected on `client`, and its UIDVALIDITY. With `reuse`, a kept session that selected it for
// an earlier action of the batch is not asked again: the UIDVALIDITY of a mailbox cannot change while it
// stays selected (the server ends the session first).
asio::awaitable<std::optional<std::uint32_t>> select_source(imap::ImapClient& client, const std::string& source,
                                                            KeptSession* memo, bool reuse) {
    if (reuse && memo && memo->selected == source && memo->selected_uid_validity)
        co_return memo->selected_uid_validity;
    if (memo) {
        memo->selected.reset();
        memo->selected_uid_validity.reset();
    }
    std::vector<std::string> lines = co_await client.command("SELECT " + imap::quote_imap(source));
    std::optional<std::uint32_t> validity = imap::parse_uid_validity(lines);
    if (memo && validity) {
        memo->selected = source;
        memo->selected_uid_validity = validity;
    }
    co_return validity;
}

// The listing an action resolves its destination from: the kept session's own when it has read one
// (NAMESPACE asked once, when these plans need it), else LIST and NAMESPACE now, kept for the next action.
// `again` reads LIST anew. A listing that could not be read is not kept.
asio::awaitable<imap::MailboxListing> action_listing(imap::ImapClient& client, const std::vector<imap::MailboxPlan>& plans,
                                                     KeptSession* memo, bool again,
                                                     const std::function<asio::awaitable<imap::ImapClient>()>& reopen) {
    if (!memo) co_return co_await imap::mailbox_listing_or_reopen(client, plans, reopen);
    if (again || !memo->listing) {
        // A reply left half read replaces the session, and nothing is selected on the new one.
        memo->selected.reset();
        memo->selected_uid_validity.reset();
        memo->listing.reset();
        memo->namespace_asked = false;
        imap::MailboxListing listing;
        listing.list_lines = co_await imap::list_all_mailboxes_or_reopen(client, reopen);
        if (listing.list_lines.empty()) co_return listing;
        memo->listing = std::move(listing);
    }
    if (!memo->namespace_asked && imap::needs_personal_namespace(plans, memo->listing->list_lines)) {
        memo->selected.reset();
        memo->selected_uid_validity.reset();
        memo->listing->namespace_lines =
            co_await imap::namespace_if_needed_or_reopen(client, plans, memo->listing->list_lines, reopen);
        memo->namespace_asked = true;
    }
    co_return *memo->listing;
}

}  // namespace

std::string_view local_destination_key(imap::MailboxAction action) {
    switch (action) {
        case imap::MailboxAction::Archive: return "Archive";
        case imap::MailboxAction::Spam: return "Spam";
        case imap::MailboxAction::NotSpam: return "INBOX";
        case imap::MailboxAction::Trash: return "Trash";
        case imap::MailboxAction::Delete: break;
    }
    return {};
}

std::string server_destination(const Account& account, imap::MailboxAction action) {
    if (action == imap::MailboxAction::Delete) return {};
    return imap::remote_mailbox(account, local_destination_key(action));
}

imap::MailboxPlan move_destination(const Account& account, imap::MailboxAction action,
                                   const imap::MailboxListing& listing) {
    const std::string family(local_destination_key(action));
    if (family.empty() || family == "INBOX") return imap::MailboxPlan(family, family);
    imap::FamilyDestination found = imap::family_destination(account, family, listing);
    // Without a listing the settings' name is tried as before, and the server's answer stands.
    if (found.listed || listing.list_lines.empty() || !imap::is_listed(listing.list_lines, "INBOX"))
        return std::move(found.plan);
    const std::string name = "\"" + found.plan.remote_name + "\"";
    if (family == "Trash")
        throw Error("the Trash mailbox " + name + " does not exist on the server, and the server marks no mailbox as Trash",
                    ErrorKind::not_found);
    const std::string what = family == "Spam" ? "spam" : "archive";
    throw Error("the " + what + " mailbox " + name + " does not exist on the server; choose the " + what +
                    " mailbox in the account's settings",
                ErrorKind::not_found);
}

MailService::ActionSource MailService::read_action_source(const Account& account, const std::string& mailbox,
                                                          imap::MailboxAction action) const {
    if (action != imap::MailboxAction::Delete) {
        const std::string destination(local_destination_key(action));
        return move_source(account, mailbox, action, store_.mailbox_catalog_state(account.id, mailbox),
                           store_.mailbox_catalog_state(account.id, destination));
    }
    std::optional<MailboxCatalogState> catalogue = store_.mailbox_catalog_state(account.id, mailbox);
    if (!catalogue) throw Error("mailbox catalogue is not initialized", ErrorKind::not_found);
    ActionSource out;
    out.server_mailbox = catalogue->remote_name;
    out.catalogue = std::move(catalogue);
    return out;
}

MailService::ActionSource MailService::move_source(const Account& account, const std::string& mailbox,
                                                   imap::MailboxAction action,
                                                   std::optional<MailboxCatalogState> catalogue,
                                                   std::optional<MailboxCatalogState> destination) {
    ActionSource out;
    out.server_mailbox = imap::remote_mailbox(account, mailbox);
    // Sync stores a family's mailbox under the family's own key unless the server makes it pick another.
    out.expected_destination = std::string(local_destination_key(action));
    out.destination_catalogue = std::move(destination);
    out.catalogue = std::move(catalogue);
    return out;
}

std::pair<std::optional<Account>, MailService::ActionSource> MailService::read_account_and_move_source(
    const Uuid& account_id, const std::string& mailbox, imap::MailboxAction action) const {
    if (action == imap::MailboxAction::Delete) throw Error("a permanent deletion is not a move", ErrorKind::invalid_input);
    Store::AccountCatalogStates rows =
        store_.account_with_catalog_states(account_id, {mailbox, std::string(local_destination_key(action))});
    if (!rows.account) return {std::nullopt, {}};
    ActionSource source =
        move_source(*rows.account, mailbox, action, std::move(rows.mailboxes[0]), std::move(rows.mailboxes[1]));
    return {std::move(rows.account), std::move(source)};
}

asio::awaitable<MailService::ActionSource> MailService::action_source(const Account& account, const std::string& mailbox,
                                                                       imap::MailboxAction action) const {
    auto read = [this, &account, &mailbox, action] { return read_action_source(account, mailbox, action); };
    co_return co_await async::run_blocking(read);
}

asio::awaitable<MailboxActionOutcome> MailService::apply_action(Account account, std::string mailbox,
                                                                         std::uint32_t uid,
                                                                         imap::MailboxAction action) const {
    ActionSource source = co_await action_source(account, mailbox, action);
    imap::ImapClient client = co_await open_session(account);
    co_return co_await apply_action_with_client(client, std::move(account), std::move(source.server_mailbox), uid,
                                                action, std::move(source.catalogue));
}

asio::awaitable<MailboxActionOutcome> MailService::apply_action_on_kept_session(
    ActionSessions& sessions, Account account, std::string mailbox, std::uint32_t uid,
    imap::MailboxAction action) const {
    ActionSource source = co_await action_source(account, mailbox, action);
    co_return co_await apply_action_on_kept_session(sessions, std::move(account), std::move(source), uid, action);
}

asio::awaitable<MailboxActionOutcome> MailService::apply_action_on_kept_session(ActionSessions& sessions,
                                                                                Account account, ActionSource source,
                                                                                std::uint32_t uid,
                                                                                imap::MailboxAction action) const {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::optional<KeptSession> kept = sessions.take(account);
    if (kept && !kept->client.quiet()) {
        // The server spoke or hung up while the session was kept (a BYE, a restart): a new one is opened.
        spdlog::debug("kept IMAP session ended by the server account_id={}", account.id.to_string());
        kept.reset();
    }
    if (kept) {
        const std::uint32_t commands_before = kept->client.tag_counter();
        std::optional<Error> lost;
        try {
            MailboxActionOutcome destination = co_await run_action(kept->client, account, source.server_mailbox, uid,
                                                                   action, source.catalogue, false, &*kept, &source);
            sessions.give_back(account, std::move(*kept), executor);
            co_return destination;
        } catch (const Error& e) {
            // A kept session the network or the server ended fails its first command: the action then
            // runs on a new session; a failure later in the action is the action's own. That first
            // command only reads (CAPABILITY, LIST, NAMESPACE, SELECT), or is the UID MOVE itself, which
            // is safe to send again: had the first gone through, the second finds the UID gone and fails
            // as for a message moved elsewhere. Dovecot ends a session whose selected mailbox was
            // renumbered this way, and the new session's SELECT then refuses the move.
            const bool connection_lost = e.kind() == ErrorKind::io || e.kind() == ErrorKind::timeout;
            if (!connection_lost || kept->client.tag_counter() - commands_before > 1) throw;
            lost = e;
        }
        spdlog::debug("kept IMAP session lost, signing in again account_id={} error={}", account.id.to_string(),
                      lost->message());
        kept.reset();
    }
    KeptSession fresh(co_await open_session(account));
    MailboxActionOutcome destination =
        co_await run_action(fresh.client, account, source.server_mailbox, uid, action, source.catalogue, false, &fresh,
                            &source);
    sessions.give_back(account, std::move(fresh), executor);
    co_return destination;
}

asio::awaitable<MailboxActionOutcome> MailService::apply_action_with_client(
    imap::ImapClient& client, Account account, std::string source, std::uint32_t uid, imap::MailboxAction action,
    std::optional<MailboxCatalogState> catalogue) const {
    co_return co_await run_action(client, std::move(account), std::move(source), uid, action, std::move(catalogue), true);
}

asio::awaitable<MailboxActionOutcome> MailService::run_action(imap::ImapClient& client, Account account,
                                                                       std::string source, std::uint32_t uid,
                                                                       imap::MailboxAction action,
                                                                       std::optional<MailboxCatalogState> catalogue,
                                                                       bool end_session, KeptSession* memo,
                                                                       const ActionSource* read) const {
    // A failure raised here, or a refused expunge, still ends the session with LOGOUT; any other failure
    // of a command leaves it at once.
    std::optional<Error> failure;
    MailboxActionOutcome outcome;

    if (action == imap::MailboxAction::Delete) {
        if (!catalogue) throw Error("mailbox catalogue is not initialized", ErrorKind::not_found);
        std::vector<std::string> capabilities = co_await client.command("CAPABILITY");
        if (!imap::supports_uidplus(capabilities)) {
            failure = Error("permanent deletion requires IMAP UIDPLUS support", ErrorKind::refused);
        } else {
            // A permanent deletion always asks the server for the mailbox's identity.
            std::optional<std::uint32_t> validity = co_await select_source(client, source, memo, false);
            failure = identity_refusal(validity, catalogue->uid_validity, kDeleteVerb);
            if (!failure) {
                co_await client.command(deleted_flag_command(uid, true));
                try {
                    co_await expunge_deleted_uid(client, uid);
                } catch (...) {
                    failure = current_exception_as_error();
                }
            }
        }
    } else {
        // The destination as sync names it, found before anything is selected or moved.
        std::optional<imap::MailboxPlan> destination_plan;
        if (action == imap::MailboxAction::NotSpam) {
            destination_plan = move_destination(account, action, {});
        } else {
            std::function<asio::awaitable<imap::ImapClient>()> reopen = [this, &account] {
                return open_session(account);
            };
            const std::vector<imap::MailboxPlan> plans = imap::family_plans(account, local_destination_key(action));
            const bool kept_listing = memo && memo->listing.has_value();
            for (int attempt = 0;; ++attempt) {
                imap::MailboxListing listing = co_await action_listing(client, plans, memo, attempt > 0, reopen);
                std::optional<Error> missing;
                try {
                    destination_plan = move_destination(account, action, listing);
                } catch (...) {
                    missing = current_exception_as_error();
                }
                if (!missing) break;
                // A listing an earlier action read may predate the mailbox: it is read again once.
                if (attempt == 0 && kept_listing && missing->kind() == ErrorKind::not_found) continue;
                failure = std::move(missing);
                break;
            }
        }
        if (!failure) {
            std::optional<std::uint32_t> validity = co_await select_source(client, source, memo, true);
            if (catalogue) failure = identity_refusal(validity, catalogue->uid_validity, kMoveVerb);
        }
        if (!failure) {
            outcome.destination_mailbox = destination_plan->mailbox;
            auto read_destination = [this, &account, &outcome] {
                return store_.mailbox_catalog_state(account.id, outcome.destination_mailbox);
            };
            std::optional<MailboxCatalogState> destination;
            if (read && read->expected_destination == outcome.destination_mailbox)
                destination = read->destination_catalogue;
            else
                destination = co_await async::run_blocking(read_destination);
            std::optional<std::int64_t> destination_validity;
            if (destination) destination_validity = destination->uid_validity;
            outcome.destination_uid =
                co_await move_selected_message(client, uid, destination_plan->remote_name,
                                               std::string(kMoveWithoutUidplusVerb), destination_validity);
        }
    }

    // A session kept for further actions stays open after success; a refusal ends it either way.
    if (end_session || failure) co_await logout_ignoring_outcome(client);
    if (failure) throw *failure;
    co_return outcome;
}

}  // namespace pelso::mail
