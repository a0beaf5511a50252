#include "pelso/mail/realtime/watcher.hpp"

#include "mail/realtime/race.hpp"
#include "pelso/mail/realtime/hydration.hpp"
#include "pelso/mail/realtime/inbox_cycle.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/async/task.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

namespace pelso::mail::realtime {

namespace {

// Base delays by failed cycles in a row (the last entry for 6 and more).
constexpr std::array<std::int64_t, 6> kBackoffSeconds{1, 2, 5, 10, 30, 60};
// IMAP response codes of a sign-in refused for a passing reason: retried, never paused.
constexpr std::array<std::string_view, 4> kPassingRefusals{"UNAVAILABLE", "LIMIT", "INUSE", "SERVERBUG"};

}  // namespace

int jitter_percent(const Uuid& account_id) { return static_cast<int>(account_id.bytes()[0] % 21) - 10; }

std::chrono::milliseconds backoff_delay(std::uint64_t failures, int jitter) {
    const std::size_t index = static_cast<std::size_t>(std::clamp<std::uint64_t>(failures, 1, kBackoffSeconds.size()) - 1);
    const std::int64_t base = kBackoffSeconds[index] * 1000;
    const std::int64_t delay = base + base * jitter / 100;
    return std::max(std::chrono::milliseconds(delay), kShortestRetryDelay);
}

std::chrono::milliseconds polling_delay(int jitter) {
    return kPollingInterval + std::chrono::milliseconds(static_cast<std::int64_t>(jitter) * 3000);
}

bool is_authentication_failure(const Error& error) {
    if (!error.is(ErrorKind::authentication)) return false;
    const auto& code = error.response_code();
    return std::find(kPassingRefusals.begin(), kPassingRefusals.end(), code) == kPassingRefusals.end();
}

namespace {

// Waits `delay` unless the flag asks to stop first: true when it did.
asio::awaitable<bool> wait_or_stop(std::chrono::milliseconds delay, const async::WatchReceiver<bool>& cancel) {
    auto sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    };
    // The deadline lies past the sleep, so it never fires first.
    bool slept = co_await detail::within_phase_void(sleep(delay), cancel, delay + std::chrono::seconds(1),
                                                    "real-time wait overran");
    co_return !slept;
}

// The account's parked messages for its status; a store that cannot be read leaves the list as it was.
asio::awaitable<std::vector<ParkedMessage>> read_parked(Store store, Uuid account_id,
                                                        std::vector<ParkedMessage> known) {
    auto read = [store, account_id] { return store.parked_messages(account_id); };
    try {
        known = co_await async::run_blocking(std::move(read));
    } catch (...) {
        spdlog::warn("parked messages could not be read: account_id={} error={}", account_id.to_string(),
                     current_exception_as_error().full_message());
    }
    co_return known;
}

}  // namespace

asio::awaitable<void> run_watcher(WatcherEnvironment env, Account account, async::WatchReceiver<bool> cancel) {
    const std::string account_id = account.id.to_string();
    const int jitter = jitter_percent(account.id);
    // The parked messages the last status carried.
    std::vector<ParkedMessage> parked;
    auto publish_status = [&env, &account, &parked](const char* state, std::optional<Timestamp> retry_at,
                                                    std::optional<std::string> error_kind) {
        RealtimeSyncStatus status;
        status.account_id = account.id;
        status.state = state;
        status.retry_at = retry_at;
        status.error_kind = std::move(error_kind);
        status.parked_messages = parked;
        if (env.record_status) env.record_status(status);
        if (env.publish) {
            try {
                env.publish("mail-sync-state", json::Json(status));
            } catch (...) {
                // An event that cannot go out is dropped; the status table holds the state all the same.
            }
        }
    };

    // The account's hydration worker lives exactly as long as the watcher.
    auto queues = std::make_shared<HydrationQueues>();
    CancelSender worker_cancel = make_cancel_flag();
    HydrationEnvironment worker_env(env.store);
    worker_env.service = env.service;
    worker_env.publish = env.publish;
    worker_env.limiter = env.hydration_limiter ? env.hydration_limiter : async::Semaphore::create(3);
    worker_env.hydration_complete = env.hydration_complete;
    auto worker = async::spawn(co_await asio::this_coro::executor,
                               run_hydration_worker(std::move(worker_env), account, queues, worker_cancel.subscribe()));
    std::optional<std::chrono::steady_clock::time_point> last_warm_up;

    InboxWatch watch(env.service, account);
    std::uint64_t attempt = 0;
    // "idle" or "polling" goes out after the first good cycle of a session, not after every quiet one.
    bool settled = false;
    for (;;) {
        if (detail::stop_requested(cancel)) break;
        if (!watch.has_session()) {
            parked = co_await read_parked(env.store, account.id, std::move(parked));
            publish_status(kStateConnecting, std::nullopt, std::nullopt);
            settled = false;
        }
        std::optional<InboxCycleResult> result;
        std::optional<Error> failure;
        try {
            result = co_await watch.cycle(cancel, kCycleMessageLimit);
        } catch (...) {
            failure = current_exception_as_error();
        }
        if (failure) {
            if (is_authentication_failure(*failure)) {
                spdlog::warn("real-time sync authentication paused: account_id={} provider={}", account_id,
                             account.provider_id);
                publish_status(kStatePaused, std::nullopt, std::string(kErrorKindAuthentication));
                break;
            }
            attempt = attempt == UINT64_MAX ? attempt : attempt + 1;
            const auto delay = backoff_delay(attempt, jitter);
            const auto retry_at = now_utc() + std::chrono::duration_cast<Timestamp::duration>(delay);
            spdlog::warn("real-time sync reconnect scheduled: account_id={} provider={} retry_seconds={} error={}",
                         account_id, account.provider_id, delay.count() / 1000, failure->full_message());
            publish_status(kStateRetrying, retry_at, std::string(kErrorKindConnection));
            if (co_await wait_or_stop(delay, cancel)) break;
            continue;
        }
        if (result->stopped) break;
        attempt = 0;
        // A cycle that parked a message (or saw one fetched after all) says so at once.
        auto now_parked = co_await read_parked(env.store, account.id, parked);
        if (!settled || now_parked != parked) {
            parked = std::move(now_parked);
            publish_status(result->polling ? kStatePolling : kStateIdle, std::nullopt, std::nullopt);
            settled = true;
        }
        if (!result->new_messages.empty()) {
            spdlog::info("new mail headers persisted: account_id={} provider={} message_count={}", account_id,
                         account.provider_id, result->new_messages.size());
            MailArrival arrival;
            arrival.event_id = Uuid::new_v4();
            arrival.account_id = account.id;
            arrival.messages = result->new_messages;
            arrival.detected_at = result->detected_at.value_or(now_utc());
            if (env.publish) {
                try {
                    env.publish("mail-arrived", json::Json(arrival));
                } catch (...) {
                }
            }
        }
        if (result->changed && env.publish) {
            // Flags or membership of stored messages changed elsewhere: the lists are stale.
            json::Json payload = json::Json::object();
            payload["accountId"] = account_id;
            try {
                env.publish("mail-changed", payload);
            } catch (...) {
            }
        }
        const auto now = std::chrono::steady_clock::now();
        const bool warm_up_due = !last_warm_up || now - *last_warm_up >= kWarmUpInterval;
        if (warm_up_due) last_warm_up = now;
        if (!result->new_messages.empty() && !queues->push_new_mail(result->new_messages)) {
            spdlog::warn("background hydration worker stopped unexpectedly: account_id={}", account_id);
            break;
        }
        // A request still waiting in its slot makes this one redundant.
        if (warm_up_due) queues->offer_warm_up();
        if (result->polling && co_await wait_or_stop(polling_delay(jitter), cancel)) break;
    }
    // Stopping drops the kept session without LOGOUT, so a quit is not held up by a slow server.
    watch.drop();
    worker_cancel.send(true);
    queues->close();
    try {
        co_await worker.join();
    } catch (...) {
        // A worker that failed has ended all the same.
    }
}

}  // namespace pelso::mail::realtime
