#include "state/realtime_manager.hpp"

#include "state/app_state.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/realtime/watcher.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <set>
#include <utility>

namespace pelso::desktop {

struct RealtimeSyncManager::WatcherTask {
    WatcherTask(async::WatchSender<bool> c, async::Task<void> t, Account a)
        : cancel(std::move(c)), task(std::move(t)), account(std::move(a)) {}
    async::WatchSender<bool> cancel;
    async::Task<void> task;
    // The account as the watcher saw it when it started: a changed account needs a new watcher.
    Account account;
};

struct RealtimeSyncManager::Shared {
    explicit Shared(Store s) : store(std::move(s)), hydration_limiter(async::Semaphore::create(kHydrationPermits)) {}

    Store store;
    // Reconcile and stop-all run alone; single-account starts and stops of one account one at a time.
    async::AsyncMutex reconcile_lock;
    async::AsyncMutex lifecycle_lock;
    std::mutex task_locks_mutex;
    std::map<Uuid, std::shared_ptr<async::AsyncMutex>> task_locks;
    // Held only for one map update, never across an await.
    std::mutex watchers_mutex;
    std::map<Uuid, std::unique_ptr<WatcherTask>> watchers;
    mutable std::mutex statuses_mutex;
    std::map<Uuid, RealtimeSyncStatus> statuses;
    std::shared_ptr<async::Semaphore> hydration_limiter;
    std::shared_mutex hook_mutex;
    std::shared_ptr<std::function<void()>> hook;

    std::unique_ptr<WatcherTask> take_watcher(const Uuid& id) {
        std::lock_guard lock(watchers_mutex);
        auto it = watchers.find(id);
        if (it == watchers.end()) return nullptr;
        auto task = std::move(it->second);
        watchers.erase(it);
        return task;
    }

    void forget_status(const Uuid& id) {
        std::lock_guard lock(statuses_mutex);
        statuses.erase(id);
    }

    // Asks one watcher to stop and waits for its end; a watcher that failed counts as ended.
    static asio::awaitable<void> stop_watcher_task(std::unique_ptr<WatcherTask>& task);

    void call_hook() {
        std::shared_ptr<std::function<void()>> current;
        {
            std::shared_lock lock(hook_mutex);
            current = hook;
        }
        if (current && *current) (*current)();
    }
};

RealtimeSyncManager::RealtimeSyncManager(Store store) : shared_(std::make_shared<Shared>(std::move(store))) {}

RealtimeSyncManager::~RealtimeSyncManager() {
    // Watchers still running at destruction (a process ending without stop_all) are asked to stop; their
    // tasks hold what they use.
    std::lock_guard lock(shared_->watchers_mutex);
    for (auto& [id, task] : shared_->watchers) task->cancel.send(true);
}

void RealtimeSyncManager::set_hydration_complete_hook(std::function<void()> hook) {
    auto next = std::make_shared<std::function<void()>>(std::move(hook));
    std::unique_lock lock(shared_->hook_mutex);
    shared_->hook = std::move(next);
}

asio::awaitable<async::AsyncMutex::Guard> RealtimeSyncManager::account_task_lock(const Uuid& account_id) {
    std::shared_ptr<async::AsyncMutex> mutex;
    {
        std::lock_guard lock(shared_->task_locks_mutex);
        auto& slot = shared_->task_locks[account_id];
        if (!slot) slot = std::make_shared<async::AsyncMutex>();
        mutex = slot;
    }
    // Task locks are never removed, so the mutex outlives the guard.
    co_return co_await mutex->lock();
}

asio::awaitable<void> RealtimeSyncManager::Shared::stop_watcher_task(std::unique_ptr<WatcherTask>& task) {
    if (!task) co_return;
    task->cancel.send(true);
    try {
        co_await task->task.join();
    } catch (...) {
        // A watcher that failed has ended all the same.
    }
    task.reset();
}

asio::awaitable<void> RealtimeSyncManager::start_account(AppState& state, Account account) {
    auto lifecycle = co_await shared_->lifecycle_lock.lock();
    co_await start_account_inner(state, std::move(account));
}

asio::awaitable<void> RealtimeSyncManager::start_account_inner(AppState& state, Account account) {
    auto task_lock = co_await account_task_lock(account.id);
    auto old = shared_->take_watcher(account.id);
    co_await Shared::stop_watcher_task(old);

    mail::realtime::WatcherEnvironment env(shared_->store);
    env.service = std::make_shared<const mail::MailService>(state.mail_service());
    env.publish = state.publish;
    std::weak_ptr<Shared> weak = shared_;
    env.record_status = [weak](const RealtimeSyncStatus& status) {
        if (auto shared = weak.lock()) {
            std::lock_guard lock(shared->statuses_mutex);
            shared->statuses[status.account_id] = status;
        }
    };
    env.hydration_limiter = shared_->hydration_limiter;
    env.hydration_complete = [weak] {
        if (auto shared = weak.lock()) shared->call_hook();
    };
    env.operation_locks = &state.operation_locks;

    async::WatchSender<bool> cancel(false);
    auto receiver = cancel.subscribe();
    auto executor = co_await asio::this_coro::executor;
    auto task = async::spawn(executor, mail::realtime::run_watcher(std::move(env), account, std::move(receiver)));
    auto entry = std::make_unique<WatcherTask>(std::move(cancel), std::move(task), account);
    std::lock_guard lock(shared_->watchers_mutex);
    shared_->watchers[account.id] = std::move(entry);
}

asio::awaitable<void> RealtimeSyncManager::stop_account(Uuid account_id) {
    auto lifecycle = co_await shared_->lifecycle_lock.lock();
    co_await stop_account_inner(account_id);
}

asio::awaitable<void> RealtimeSyncManager::stop_account_inner(const Uuid& account_id) {
    auto task_lock = co_await account_task_lock(account_id);
    auto task = shared_->take_watcher(account_id);
    co_await Shared::stop_watcher_task(task);
    shared_->forget_status(account_id);
}

asio::awaitable<void> RealtimeSyncManager::stop_all_inner() {
    std::map<Uuid, std::unique_ptr<WatcherTask>> all;
    {
        std::lock_guard lock(shared_->watchers_mutex);
        all.swap(shared_->watchers);
    }
    // Every watcher is asked first, so they wind down side by side.
    for (auto& [id, task] : all) task->cancel.send(true);
    for (auto& [id, task] : all) co_await Shared::stop_watcher_task(task);
    std::lock_guard lock(shared_->statuses_mutex);
    shared_->statuses.clear();
}

asio::awaitable<void> RealtimeSyncManager::stop_all() {
    auto lifecycle = co_await shared_->lifecycle_lock.lock();
    co_await stop_all_inner();
}

asio::awaitable<void> RealtimeSyncManager::reconcile(AppState& state) {
    auto reconcile = co_await shared_->reconcile_lock.lock();
    auto lifecycle = co_await shared_->lifecycle_lock.lock();
    Store store = shared_->store;
    auto read_accounts = [store] { return store.accounts(); };
    auto accounts = co_await async::run_blocking(std::move(read_accounts));

    // Accounts whose re-index job runs or waits for resumption: the job starts their watcher itself.
    std::set<Uuid> rebuilding;
    {
        std::lock_guard lock(state.mail_rebuild_progress_lock);
        for (const auto& [id, progress] : state.mail_rebuild_progress) rebuilding.insert(id);
    }
    {
        std::lock_guard lock(state.mail_rebuild_reservations_lock);
        rebuilding.insert(state.mail_rebuild_reservations.begin(), state.mail_rebuild_reservations.end());
    }
    // A failed reset job waiting for its retry: the account's index is being replaced, so no watcher.
    for (const auto& id : mail_rebuild_retry_pending(state)) rebuilding.insert(id);
    std::map<Uuid, const Account*> wanted;
    for (const auto& account : accounts)
        if (account.enabled && !rebuilding.count(account.id)) wanted[account.id] = &account;

    std::vector<Uuid> unwanted;
    std::vector<const Account*> missing;
    {
        std::lock_guard lock(shared_->watchers_mutex);
        for (const auto& [id, task] : shared_->watchers)
            if (!wanted.count(id)) unwanted.push_back(id);
        for (const auto& [id, account] : wanted) {
            auto it = shared_->watchers.find(id);
            // A watcher that ended by itself (paused) or watches an older form of the account is replaced.
            if (it == shared_->watchers.end() || it->second->task.is_finished() || !(it->second->account == *account))
                missing.push_back(account);
        }
    }
    for (const auto& id : unwanted) co_await stop_account_inner(id);
    for (const Account* account : missing) co_await start_account_inner(state, *account);
}

void RealtimeSyncManager::record_status(const RealtimeSyncStatus& status) {
    std::lock_guard lock(shared_->statuses_mutex);
    shared_->statuses[status.account_id] = status;
}

std::vector<RealtimeSyncStatus> RealtimeSyncManager::statuses() const {
    std::vector<RealtimeSyncStatus> out;
    {
        std::lock_guard lock(shared_->statuses_mutex);
        for (const auto& [id, status] : shared_->statuses) out.push_back(status);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const RealtimeSyncStatus& a, const RealtimeSyncStatus& b) { return a.account_id < b.account_id; });
    return out;
}

bool RealtimeSyncManager::is_watching(const Uuid& account_id) const {
    std::lock_guard lock(shared_->watchers_mutex);
    auto it = shared_->watchers.find(account_id);
    return it != shared_->watchers.end() && !it->second->task.is_finished();
}

bool mail_rebuild_holds_watcher(AppState& state, const Uuid& account_id) {
    {
        std::lock_guard lock(state.mail_rebuild_reservations_lock);
        if (state.mail_rebuild_reservations.count(account_id)) return true;
    }
    {
        std::lock_guard lock(state.mail_rebuild_progress_lock);
        if (state.mail_rebuild_progress.count(account_id)) return true;
    }
    std::lock_guard lock(state.mail_rebuild_retries_lock);
    return state.mail_rebuild_retries.count(account_id) > 0;
}

std::vector<Uuid> mail_rebuild_retry_pending(AppState& state) {
    std::vector<Uuid> ids;
    std::lock_guard lock(state.mail_rebuild_retries_lock);
    for (const auto& [id, attempts] : state.mail_rebuild_retries) ids.push_back(id);
    return ids;
}

asio::awaitable<void> restart_realtime_if_current(AppState& state, Uuid account_id, WatcherRestart from) {
    // A re-index keeps the watcher stopped for its whole job, also while it lets others take the account's
    // lock between batches, and while a failed reset job waits for its retry; only the job restarts it.
    if (from == WatcherRestart::other_operation && mail_rebuild_holds_watcher(state, account_id)) co_return;
    Store store = state.store;
    auto read_account = [store, account_id] { return store.account(account_id); };
    auto account = co_await async::run_blocking(std::move(read_account));
    if (!account || !account->enabled) co_return;
    co_await state.realtime.start_account(state, std::move(*account));
}

}  // namespace pelso::desktop
