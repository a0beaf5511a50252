#include "state/startup.hpp"

#include "state/classification_scheduler.hpp"
#include "state/mail_rebuild.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/async/task.hpp"
#include "pelso/mail/operations/outgoing_recovery.hpp"
#include "pelso/support/log.hpp"

#include <asio/this_coro.hpp>

#include <map>
#include <set>

namespace pelso::desktop {

namespace {

// How far back the Sent mailbox is read again after a copy was filed there.
constexpr std::chrono::hours kSettledCopyWindow{24};
constexpr std::uint32_t kSettledCopyBudget = 50;

// Settles what sends cut short by the end of the last run left: delivered messages get their Sent copy,
// the others are kept in Drafts (never sent again). Each account's work runs under its operation lock;
// the accounts that got a copy have their recent mail read again, so the copy shows in the window. The
// messages whose delivery is unknown are then left for the mailbox window to tell (it may not be open
// yet, so they wait in the state until it takes them).
asio::awaitable<void> settle_interrupted_sends(std::shared_ptr<AppState> state) {
    mail::OutgoingRecovery recovery;
    std::optional<Error> failure;
    try {
        recovery = co_await mail::recover_outgoing_messages(state->mail_service(), &state->operation_locks);
    } catch (...) {
        failure = current_exception_as_error();
    }
    if (failure) {
        spdlog::error("could not settle interrupted sends error={}", failure->full_message());
        co_return;
    }
    std::set<Uuid> touched;
    for (const auto& settled : recovery.settled) touched.insert(settled.account_id);
    for (const Uuid& account_id : touched) {
        std::optional<Error> refresh_failure;
        try {
            auto guard = co_await state->operation_locks.acquire(account_id);
            Store store = state->store;
            auto read_account = [store, account_id] { return store.account(account_id); };
            std::optional<Account> account = co_await async::run_blocking(read_account);
            if (account) {
                const mail::MailService service = state->mail_service();
                co_await service.refresh_recent_main_mailboxes(std::move(*account), now_utc() - kSettledCopyWindow,
                                                               kSettledCopyBudget, true);
            }
        } catch (...) {
            refresh_failure = current_exception_as_error();
        }
        if (refresh_failure) {
            spdlog::warn("could not read back settled sends account_id={} error={}", account_id.to_string(),
                         refresh_failure->full_message());
            continue;
        }
        json::Json payload = json::Json::object();
        payload["accountId"] = account_id.to_string();
        state->publish("mail-changed", payload);
    }
    bool uncertain = false;
    {
        std::lock_guard lock(state->uncertain_sends_lock);
        for (const auto& settled : recovery.settled) {
            if (settled.outcome != mail::OutgoingSettlement::kept_in_drafts) continue;
            state->uncertain_sends.push_back(settled);
            uncertain = true;
        }
    }
    if (uncertain) state->publish("uncertain-sends-kept", json::Json::object());
}

}  // namespace

asio::awaitable<void> run_startup_task(std::shared_ptr<AppState> state) {
    const auto executor = co_await asio::this_coro::executor;
    // Whatever the accounts: mail an earlier run stored but never classified is sorted now.
    kick_classification(state, executor);
    // Beside the watchers and jobs below; it waits for each account's operation lock in turn.
    async::spawn(executor, settle_interrupted_sends(state));
    std::map<Uuid, bool> retained;
    {
        std::lock_guard lock(state->mail_rebuild_progress_lock);
        for (const auto& [id, progress] : state->mail_rebuild_progress) retained[id] = progress.reset_before_sync;
    }
    Store store = state->store;
    std::vector<Account> accounts;
    std::optional<Error> failure;
    try {
        auto run_accounts = [&] { return store.accounts(); };
        accounts = co_await async::run_blocking(run_accounts);
    } catch (...) {
        failure = current_exception_as_error();
    }
    if (failure) {
        spdlog::error("could not start native mail tasks error={}", failure->full_message());
        co_return;
    }
    for (auto& account : accounts) {
        if (auto it = retained.find(account.id); it != retained.end()) {
            if (!reserve_mail_rebuild(*state, account.id)) continue;
            auto job = [](std::shared_ptr<AppState> state, Uuid id, bool reset) -> asio::awaitable<void> {
                try {
                    co_await run_mail_rebuild(state, id, reset);
                } catch (...) {
                    spdlog::error("could not resume interrupted mail rebuild error={}",
                                  current_exception_as_error().full_message());
                }
            };
            async::spawn(executor, job(state, account.id, it->second));
        } else if (account.enabled) {
            co_await state->realtime.start_account(*state, account);
        }
    }
}

}  // namespace pelso::desktop
