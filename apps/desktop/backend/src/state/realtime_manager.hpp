#pragma once

// The desktop's real-time watchers: at most one per account, each keeping the account's INBOX current
// over its own IMAP session and feeding the account's background hydration. Everything that needs an
// account's server to itself, or changes which accounts are watched, goes through the manager.

#include "pelso/account/account.hpp"
#include "pelso/async/mutex.hpp"
#include "pelso/async/semaphore.hpp"
#include "pelso/async/task.hpp"
#include "pelso/async/watch.hpp"
#include "pelso/mail/realtime/status.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/uuid.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace pelso::desktop {

struct AppState;

using RealtimeSyncStatus = mail::realtime::RealtimeSyncStatus;

// Background fetches of bodies at once, across all accounts.
inline constexpr std::size_t kHydrationPermits = 3;

class RealtimeSyncManager {
public:
    explicit RealtimeSyncManager(Store store);
    ~RealtimeSyncManager();
    RealtimeSyncManager(const RealtimeSyncManager&) = delete;
    RealtimeSyncManager& operator=(const RealtimeSyncManager&) = delete;

    // Called by every hydration worker after it cached new bodies (start-up kicks classification here).
    void set_hydration_complete_hook(std::function<void()> hook);

    // Starts the account's watcher, stopping a running one first and waiting for its end; the account's
    // `enabled` flag is the caller's business. Never fails: the watcher reports through "mail-sync-state".
    // `state` supplies the event sink and the connection options; it must outlive the watcher (the
    // application state does).
    asio::awaitable<void> start_account(AppState& state, Account account);
    // Stops the account's watcher, if any, waits until it has ended, and forgets its status.
    asio::awaitable<void> stop_account(Uuid account_id);
    // Brings the watchers in line with the stored accounts: watchers of accounts no longer stored or no
    // longer enabled are stopped, enabled accounts without a running watcher get one; an account whose
    // re-index job is running or retained gets none (the job starts it when it ends). Throws the store's
    // failure when the accounts cannot be read (the watchers already running are left alone).
    asio::awaitable<void> reconcile(AppState& state);
    // Stops every watcher (all asked first, then each awaited) and clears every status. For quitting.
    asio::awaitable<void> stop_all();
    // Records a status published for the account by someone other than its watcher (a re-index job's
    // "retrying" while it waits for its next attempt), so realtime_sync_status shows it.
    void record_status(const RealtimeSyncStatus& status);
    // The last status of every watched account, sorted by account id.
    std::vector<RealtimeSyncStatus> statuses() const;

    // Whether the account has a watcher that has not ended by itself (tests, diagnostics).
    bool is_watching(const Uuid& account_id) const;

private:
    struct Shared;
    struct WatcherTask;

    asio::awaitable<void> start_account_inner(AppState& state, Account account);
    asio::awaitable<void> stop_account_inner(const Uuid& account_id);
    asio::awaitable<void> stop_all_inner();
    asio::awaitable<async::AsyncMutex::Guard> account_task_lock(const Uuid& account_id);

    std::shared_ptr<Shared> shared_;
};

// Who asks for a watcher's restart: its account's re-index job, or any other operation.
enum class WatcherRestart { rebuild_job, other_operation };
// Starts the account's watcher again when the account is still stored and enabled (after a manual sync
// or a re-index job). For any other operation than the account's re-index job, nothing is started while
// that job is reserved, running or waiting for its retry. Throws the store's failure to read the account.
asio::awaitable<void> restart_realtime_if_current(AppState& state, Uuid account_id,
                                                  WatcherRestart from = WatcherRestart::other_operation);
// Whether the account's re-index job keeps its watcher stopped: reserved, running, or a failed reset job
// waiting for its retry.
bool mail_rebuild_holds_watcher(AppState& state, const Uuid& account_id);
// The accounts whose failed reset job waits for its retry.
std::vector<Uuid> mail_rebuild_retry_pending(AppState& state);

}  // namespace pelso::desktop
