#include "state/startup.hpp"

#include "state/classification_scheduler.hpp"
#include "state/mail_rebuild.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/async/task.hpp"
#include "pelso/support/log.hpp"

#include <asio/this_coro.hpp>

#include <map>

namespace pelso::desktop {

asio::awaitable<void> run_startup_task(std::shared_ptr<AppState> state) {
    const auto executor = co_await asio::this_coro::executor;
    // Whatever the accounts: mail an earlier run stored but never classified is sorted now.
    kick_classification(state, executor);
    std::map<Uuid, bool> retained;
    {
        std::lock_guard lock(state->mail_rebuild_progress_lock);
        for (const auto& [id, progress] : state->mail_rebuild_progress) retained[id] = progress.reset_before_sync;
    }
    Store store = state->store;
    std::vector<Account> accounts;
    std::optional<Error> failure;
    try {
        accounts = co_await async::run_blocking([&] { return store.accounts(); });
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
