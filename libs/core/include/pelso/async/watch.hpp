#pragma once

#include "pelso/async/detail/waiter.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace pelso::async {

template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState final : WaitTarget {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    WaiterList waiters;

    // A waiter's `wanted` is the version its receiver has seen.
    void enqueue(Waiter* w) override {
        std::unique_lock lk(mutex);
        if (version != w->wanted || closed) {
            lk.unlock();
            w->complete({});
            return;
        }
        waiters.push_back(w);
    }

    bool cancel(Waiter* w) override {
        std::lock_guard lk(mutex);
        if (!w->linked) return false;
        waiters.remove(w);
        return true;
    }
};

}  // namespace detail

// The sending side of a watched value (a stop flag, say): one value that many receivers read and wait on.
// Destroying the sender closes the value, which wakes every waiting receiver.
template <class T>
class WatchSender {
public:
    explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    // Replaces the value and wakes every receiver waiting in changed().
    void send(T value) {
        detail::Waiter* all = nullptr;
        {
            std::lock_guard lk(state_->mutex);
            state_->value = std::move(value);
            ++state_->version;
            all = state_->waiters.take_all();
        }
        detail::complete_chain(all, {});
    }

    T get() const {
        std::lock_guard lk(state_->mutex);
        return state_->value;
    }

    WatchReceiver<T> subscribe() const;

private:
    void close() {
        if (!state_) return;
        detail::Waiter* all = nullptr;
        {
            std::lock_guard lk(state_->mutex);
            state_->closed = true;
            all = state_->waiters.take_all();
        }
        detail::complete_chain(all, {});
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

// A receiving side. Each receiver remembers which version it has seen; copies start from the same point.
template <class T>
class WatchReceiver {
public:
    T get() const {
        std::lock_guard lk(state_->mutex);
        return state_->value;
    }

    // True when a value was sent that this receiver has not yet seen through changed().
    bool has_changed() const {
        std::lock_guard lk(state_->mutex);
        return state_->version != seen_;
    }

    // True when the sender is gone.
    bool is_closed() const {
        std::lock_guard lk(state_->mutex);
        return state_->closed;
    }

    // Marks the current value as seen.
    void mark_seen() {
        std::lock_guard lk(state_->mutex);
        seen_ = state_->version;
    }

    // Waits until a value this receiver has not seen is there, or the sender is gone, without marking
    // anything seen (so a caller racing it against other events loses nothing). A cancelled wait throws
    // operation_aborted.
    asio::awaitable<void> wait_for_change() {
        // No co_return while a guard is alive: g++ 12 can skip the guard's destructor on that path.
        if (has_changed() || is_closed()) co_return;
        auto state = state_;
        co_await detail::suspend(*state, seen_);
    }

    // Waits for a value this receiver has not seen: true once one arrived (it is then marked seen), false
    // when the sender is gone and nothing new remains. A cancelled wait throws operation_aborted.
    asio::awaitable<bool> changed() {
        co_await wait_for_change();
        bool fresh = false;
        {
            std::lock_guard lk(state_->mutex);
            if (state_->version != seen_) {
                seen_ = state_->version;
                fresh = true;
            }
        }
        co_return fresh;
    }

private:
    friend class WatchSender<T>;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard lk(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
}

}  // namespace pelso::async
