#include "pelso/mail/realtime/watcher.hpp"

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

asio::awaitable<void> run_watcher(WatcherEnvironment env, Account account, async::WatchReceiver<bool> cancel) {
    (void)env;
    (void)account;
    while (!cancel.get()) {
        const bool changed = co_await cancel.changed();
        if (!changed) break;
    }
    co_return;
}

}  // namespace pelso::mail::realtime
