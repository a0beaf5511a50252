/*
 * Serialises coroutines through a FIFO queue of suspended waiters. lock() takes the mutex at once
 * when it is free and nobody waits; otherwise detail::suspend calls enqueue, which grants at once
 * if the mutex came free meanwhile, or queues the waiter. release() passes ownership straight to
 * the oldest waiter without clearing locked_.
 */
#include "pelso/async/mutex.hpp"

namespace pelso::async {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto g = try_lock()) co_return std::move(*g);
    co_await detail::suspend(*this, 0);
    // Ownership was handed over by release() before this coroutine resumed.
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lk(state_);
    // Refusing while waiters are queued keeps a newcomer from overtaking them.
    if (locked_ || !waiters_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lk(state_);
    return locked_;
}

void AsyncMutex::release() {
    detail::Waiter* next = nullptr;
    {
        std::lock_guard lk(state_);
        next = waiters_.pop_front();
        if (!next) locked_ = false;
    }
    if (next) next->complete({});
}

void AsyncMutex::enqueue(detail::Waiter* w) {
    std::unique_lock lk(state_);
    if (!locked_ && waiters_.empty()) {
        locked_ = true;
        lk.unlock();
        w->complete({});
        return;
    }
    waiters_.push_back(w);
}

bool AsyncMutex::cancel(detail::Waiter* w) {
    std::lock_guard lk(state_);
    // A waiter already popped by release() is unlinked, so its cancellation fails and it keeps the
    // lock.
    if (!w->linked) return false;
    waiters_.remove(w);
    return true;
}

}  // namespace pelso::async
