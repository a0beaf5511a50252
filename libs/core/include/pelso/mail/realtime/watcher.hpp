#pragma once

// One account's real-time watcher: it repeats the INBOX cycle over a kept session, publishes its sync
// state, announces new mail, feeds the account's hydration worker, backs off after failures and stops
// for good when the server refuses the account's credentials.

#include "pelso/account/account.hpp"
#include "pelso/async/semaphore.hpp"
#include "pelso/async/watch.hpp"
#include "pelso/mail/operations/account_locks.hpp"
#include "pelso/mail/realtime/status.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/json.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pelso::mail::realtime {

// Longest a watcher keeps one IMAP session before it signs in afresh.
inline constexpr std::chrono::minutes kSessionLifetime{25};
// Between cycles on a server without IDLE.
inline constexpr std::chrono::milliseconds kPollingInterval{300'000};
// Warm-up requests to the hydration worker, at most one per this interval.
inline constexpr std::chrono::seconds kWarmUpInterval{900};
// The new-mail fetch of one cycle.
inline constexpr std::uint32_t kCycleMessageLimit = 300;
inline constexpr std::chrono::milliseconds kShortestRetryDelay{100};

// What a watcher needs from its owner; copied into the watcher's task.
struct WatcherEnvironment {
    explicit WatcherEnvironment(Store s) : store(std::move(s)) {}
    Store store;
    // Built with the owner's connection options; copied for every session.
    std::shared_ptr<const MailService> service;
    // Sends an event to every window; failures are the sink's own business.
    std::function<void(const std::string& event, const json::Json& payload)> publish;
    // Records the account's latest status in the owner's table (before "mail-sync-state" goes out).
    std::function<void(const RealtimeSyncStatus& status)> record_status;
    // Background fetches of bodies at once, shared by every account.
    std::shared_ptr<async::Semaphore> hydration_limiter;
    // Called after a hydration pass cached new bodies.
    std::function<void()> hydration_complete;
    // The owner's per-account operation locks, when it has them: the watcher reads and writes the INBOX's
    // flags under the account's lock, so a person's change made meanwhile is never undone by an older read.
    AccountOperationLocks* operation_locks = nullptr;
};

// The account's share of the reconnect spread: (first byte of its id mod 21) - 10, from -10 to +10.
int jitter_percent(const Uuid& account_id);
// The wait before the next attempt after `failures` failed cycles in a row (1 or more).
std::chrono::milliseconds backoff_delay(std::uint64_t failures, int jitter);
// The wait between cycles on a server without IDLE.
std::chrono::milliseconds polling_delay(int jitter);
// Only a refusal of the account's credentials pauses a watcher; everything else is retried.
bool is_authentication_failure(const Error& error);

// The watcher's task body; returns when `cancel` turns true (or its sender is gone), after an
// authentication refusal, or when its hydration worker has ended on its own.
asio::awaitable<void> run_watcher(WatcherEnvironment env, Account account, async::WatchReceiver<bool> cancel);

}  // namespace pelso::mail::realtime
