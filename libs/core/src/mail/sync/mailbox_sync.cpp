// The driver of one account's mailbox synchronisation: sign-in and discovery, the choice between the
// quick and the snapshot path for each mailbox, the downloads and finalisation, and the epilogue.

#include "mail/sync/sync_run.hpp"

#include "pelso/mail/imap/framing.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/support/log.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace pelso::mail::sync_detail {

namespace {

// A stored catalogue state allows the quick path only when nothing but flags can have changed.
bool quick_path_allowed(const std::optional<MailboxCatalogState>& state, const imap::MailboxIdentity& identity,
                        bool condstore, bool backlog, bool rebuild, std::optional<std::uint64_t>& modseq) {
    if (rebuild || !state || !identity.highest_modseq || !state->historical_complete) return false;
    if (static_cast<std::int64_t>(identity.exists) != state->remote_total) return false;
    if (!state->uid_next || !identity.uid_next || *state->uid_next != static_cast<std::int64_t>(*identity.uid_next))
        return false;
    if (!state->highest_modseq) return false;
    modseq = parse_stored_modseq(*state->highest_modseq);
    return modseq && condstore && !backlog;
}

// What the store holds of a mailbox that decides its path: the catalogue state, the UIDs parked for their
// size, and whether any backlog (failed messages, snippets to redo, headers to rescan) keeps it off the
// quick path.
struct StoredMailboxView {
    std::optional<MailboxCatalogState> state;
    std::vector<std::uint32_t> parked;
    bool backlog = false;
};

// A quick-path delta the store would take without writing anything: no flag to set, the same server
// mailbox, and the counters the catalogue row already holds.
bool delta_changes_nothing(const MailboxCatalogState& state, const CompleteMailboxFlagDelta& delta) {
    const bool same_uid_next = delta.uid_next
                                   ? state.uid_next && *state.uid_next == static_cast<std::int64_t>(*delta.uid_next)
                                   : !state.uid_next;
    const bool same_modseq = delta.highest_modseq ? state.highest_modseq &&
                                                        *state.highest_modseq == std::to_string(*delta.highest_modseq)
                                                  : !state.highest_modseq;
    return delta.changes.empty() && state.historical_complete && state.remote_name == delta.remote_name &&
           state.uid_validity == static_cast<std::int64_t>(delta.uid_validity) &&
           state.remote_total == static_cast<std::int64_t>(delta.remote_total) && same_uid_next && same_modseq;
}

StoredMailboxView read_stored_mailbox(const Store& store, const Uuid& account_id, const std::string& mailbox) {
    StoredMailboxView view;
    view.state = store.mailbox_catalog_state(account_id, mailbox);
    view.parked = store.mailbox_sync_failure_uids_in_stage(account_id, mailbox, kStageOversized);
    const std::unordered_set<std::uint32_t> parked(view.parked.begin(), view.parked.end());
    view.backlog = store.mailbox_sync_failure_uids(account_id, mailbox).size() > parked.size() ||
                   !store.mime_encoded_snippet_uids(account_id, mailbox).empty() ||
                   !store.unscanned_recipient_header_uids(account_id, mailbox, kRecipientHeaderRescanLimit).empty();
    return view;
}

}  // namespace

asio::awaitable<SyncResult> sync_mailboxes(SyncSession& session, Store store,
                                           std::vector<imap::MailboxPlan> base_plans, bool rebuild,
                                           std::uint32_t batch_size, SyncProgressCallback progress) {
    const auto account_id = session.account.id;
    auto& client = session.client;
    SyncRunState run;
    run.progress = std::move(progress);
    batch_size = clamp_sync_batch_size(batch_size);

    run.report(kPhaseAuthenticating, 0, std::nullopt);
    auto secret = co_await async::run_blocking(session.secret);
    co_await client.authenticate(session.account, std::move(secret));
    const bool condstore_supported = imap::supports_condstore(co_await client.command("CAPABILITY"));

    std::set<std::string> base_families;
    for (const auto& plan : base_plans)
        if (auto family = imap::special_mailbox_family(plan.family)) base_families.insert(*family);

    std::vector<std::string> list_lines;
    bool list_complete = false;
    std::optional<Error> list_failure;
    try {
        list_lines = co_await imap::list_all_mailboxes(client);
    } catch (...) {
        list_failure = current_exception_as_error();
    }
    if (list_failure) {
        if (rebuild) throw list_failure->with_context("cannot replace mailbox families because LIST discovery failed");
        list_lines.clear();
        // A reply the framing stopped reading (a line over its budget, text that is not UTF-8) left its
        // rest on the connection, where the next command would take it for its own answer.
        if (!imap::is_command_refusal(*list_failure)) co_await session.reconnect();
    } else {
        try {
            imap::validate_list_response(list_lines);
            list_complete = true;
        } catch (...) {
            if (rebuild)
                throw current_exception_as_error().with_context(
                    "cannot replace mailbox families without a complete LIST response");
        }
    }
    auto plans = imap::resolve_special_mailboxes(std::move(base_plans), list_lines);
    // A standard mailbox the account does not have is not selected: the index completes with what exists.
    if (list_complete) plans = imap::listed_mailbox_plans(std::move(plans), list_lines);
    run.report(kPhaseFinding, 0, std::nullopt);
    // Every mailbox's stored view in one trip to the store, instead of three trips between each SELECT and
    // what follows it. A visit changes only its own mailbox's rows, so a view read here is the one its
    // visit would read; a mailbox key planned twice reads its view again on its second visit.
    std::map<std::string, StoredMailboxView> stored_views = co_await on_store([&] {
        std::map<std::string, StoredMailboxView> views;
        for (const auto& plan : plans)
            if (!views.count(plan.mailbox))
                views.emplace(plan.mailbox, read_stored_mailbox(store, account_id, plan.mailbox));
        return views;
    });

    std::map<std::string, std::vector<std::string>> present_mailboxes;
    std::set<std::string> unavailable_families;
    std::vector<MailboxSyncWork> works;
    // The deltas of the quick mailboxes, written together (one commit) before the next mailbox that needs
    // the store's state beyond its own, and at the end of the visits.
    std::vector<CompleteMailboxFlagDelta> quick_deltas;
    auto write_quick_deltas = [&]() -> asio::awaitable<void> {
        if (quick_deltas.empty()) co_return;
        auto deltas = std::move(quick_deltas);
        quick_deltas.clear();
        co_await on_store([&] { store.apply_complete_mailbox_changed_since_flags(account_id, deltas); });
    };
    std::exception_ptr visit_failure;
    try {
        for (const auto& plan : plans) {
            bool condstore = condstore_supported;
            std::string select;
            std::vector<std::string> lines;
            std::optional<Error> failure;
            try {
                select = select_command(plan.remote_name, condstore);
            } catch (const Error& e) {
                // A name no command can carry (CR, LF or NUL, from the server's own LIST): this mailbox is
                // skipped, the others are synchronised.
                if (plan.family == "INBOX" || rebuild)
                    throw e.with_context("cannot select mailbox " + plan.mailbox);
                spdlog::warn("skipping mailbox {}: {}", plan.mailbox, e.message());
                if (auto family = imap::special_mailbox_family(plan.family)) unavailable_families.insert(*family);
                continue;
            }
            try {
                lines = co_await client.command(select);
            } catch (...) {
                failure = current_exception_as_error();
            }
            if (failure && condstore && imap::is_command_refusal(*failure)) {
                // A server that refuses the CONDSTORE parameter is asked once more, plainly.
                condstore = false;
                select = select_command(plan.remote_name, false);
                failure.reset();
                try {
                    lines = co_await client.command(select);
                } catch (...) {
                    failure = current_exception_as_error();
                }
            }
            const auto family = imap::special_mailbox_family(plan.family);
            if (failure) {
                if (plan.family == "INBOX") throw failure->with_context("IMAP server does not expose an inbox");
                if (!rebuild) {
                    // As after LIST: a reply the framing stopped reading must not be read by the next command.
                    if (!imap::is_command_refusal(*failure)) co_await session.reconnect();
                    if (family) unavailable_families.insert(*family);
                    continue;
                }
                if (imap::imap_error_confirms_nonexistent(*failure)) continue;
                throw failure->with_context("cannot replace optional mailbox " + plan.mailbox +
                                            " because SELECT failed");
            }
            if (family) present_mailboxes[*family].push_back(plan.mailbox);

            auto identity = imap::parse_mailbox_identity(lines);
            StoredMailboxView view;
            if (auto found = stored_views.find(plan.mailbox); found != stored_views.end()) {
                view = std::move(found->second);
                stored_views.erase(found);
            } else {
                view = co_await on_store([&] { return read_stored_mailbox(store, account_id, plan.mailbox); });
            }
            auto state = std::move(view.state);
            bool uidvalidity_changed = state && state->uid_validity != static_cast<std::int64_t>(identity.uid_validity);
            if (uidvalidity_changed) state.reset();

            const std::unordered_set<std::uint32_t> parked(view.parked.begin(), view.parked.end());
            const bool backlog = view.backlog;
            std::optional<std::uint64_t> modseq;
            if (quick_path_allowed(state, identity, condstore, backlog, rebuild, modseq)) {
                auto outcome = co_await run_quick_path(session, plan, identity, *modseq, select, parked);
                if (outcome.finished) {
                    // An unchanged mailbox costs the store nothing, not even a transaction.
                    if (!delta_changes_nothing(*state, *outcome.delta))
                        quick_deltas.push_back(std::move(*outcome.delta));
                    continue;
                }
                identity = outcome.identity;
                // The mailbox may have been renumbered between the two SELECTs.
                if (state && state->uid_validity != static_cast<std::int64_t>(identity.uid_validity)) {
                    uidvalidity_changed = true;
                    state.reset();
                }
            }
            std::optional<std::uint64_t> stored_modseq;
            if (state && state->highest_modseq) stored_modseq = parse_stored_modseq(*state->highest_modseq);
            co_await write_quick_deltas();
            works.push_back(co_await prepare_snapshot(session, store, plan, identity, state.has_value(),
                                                      uidvalidity_changed, condstore, rebuild, stored_modseq));
        }
        co_await write_quick_deltas();
    } catch (...) {
        visit_failure = std::current_exception();
    }
    if (visit_failure) {
        // The mailboxes brought up to date before the failure keep their state, as each alone would.
        try {
            co_await write_quick_deltas();
        } catch (...) {
        }
        std::rethrow_exception(visit_failure);
    }

    co_await download_works(session, store, works, batch_size, run);
    co_await check_incomplete(store, session.account, works);
    co_await finalize_works(session, store, works);
    // Each work holds its mailbox's whole inventory; the threading pass below needs none of it.
    std::vector<MailboxSyncWork>().swap(works);

    if (list_complete) {
        co_await on_store([&] {
            for (const auto& family : base_families) {
                if (unavailable_families.count(family)) continue;
                auto keep = present_mailboxes[family];
                std::sort(keep.begin(), keep.end());
                keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
                // Pruning rebuilds every thread of the account even when it removes nothing: it runs
                // only when a stored key of the family is no longer on the server.
                auto stored = store.stored_mailbox_family_keys(account_id, family);
                const bool obsolete = std::any_of(stored.begin(), stored.end(), [&](const std::string& key) {
                    return !std::binary_search(keep.begin(), keep.end(), key);
                });
                if (obsolete) store.prune_obsolete_mailbox_family_namespaces(account_id, family, keep);
            }
        });
    }
    if (run.result.synced_count > 0) co_await on_store([&] { store.finish_threading_backfill(account_id); });

    try {
        co_await client.command("LOGOUT");
    } catch (...) {
        // The synchronisation is complete whatever the server answers.
    }
    run.report(kPhaseSaving, run.result.synced_count, run.total);
    run.report(kPhaseComplete, run.result.synced_count, run.total);
    co_return std::move(run.result);
}

}  // namespace pelso::mail::sync_detail

namespace pelso::mail {

namespace {

sync_detail::SyncSession sync_session(const MailService& service, imap::ImapClient& client, const Account& account) {
    auto credentials = service.credentials();
    return sync_detail::SyncSession{client, account, service.imap_options(),
                                    [credentials, account] { return credentials.secret(account); }, {}};
}

}  // namespace

asio::awaitable<SyncResult> MailService::sync_mailboxes_with_progress_on_client(
    imap::ImapClient& client, Account account, std::vector<imap::MailboxPlan> plans, bool rebuild,
    std::uint32_t batch_size, SyncProgressCallback progress) const {
    auto session = sync_session(*this, client, account);
    co_return co_await sync_detail::sync_mailboxes(session, store_, std::move(plans), rebuild, batch_size,
                                                   std::move(progress));
}

asio::awaitable<std::vector<MailSummary>> MailService::fetch_new_inbox_headers(imap::ImapClient& client,
                                                                               Account account,
                                                                               std::uint32_t limit) const {
    auto session = sync_session(*this, client, account);
    co_return co_await sync_detail::fetch_new_inbox_headers(session, store_, limit);
}

asio::awaitable<SyncResult> MailService::rebuild_all_with_progress(Account account, bool reset,
                                                                  SyncProgressCallback progress,
                                                                  SyncBatchGate between_batches) const {
    auto plans = imap::mailbox_plans(account);
    if (progress) progress(SyncProgress{std::string(kPhaseConnecting), 0, std::nullopt});
    auto client = co_await imap::ImapClient::connect(account, imap_options_);
    auto session = sync_session(*this, client, account);
    session.between_batches = std::move(between_batches);
    co_return co_await sync_detail::sync_mailboxes(session, store_, std::move(plans), reset, kMailRebuildBatchSize,
                                                   std::move(progress));
}

asio::awaitable<SyncResult> MailService::sync_all(Account account, std::uint32_t limit) const {
    auto plans = imap::mailbox_plans(account);
    auto client = co_await imap::ImapClient::connect(account, imap_options_);
    co_return co_await sync_mailboxes_with_progress_on_client(client, account, std::move(plans), false, limit, {});
}

}  // namespace pelso::mail
