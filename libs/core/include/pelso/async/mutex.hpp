#pragma once

#include "pelso/async/detail/waiter.hpp"

#include <asio/awaitable.hpp>

#include <mutex>
#include <optional>

namespace pelso::async {

// A mutex for coroutines: lock() suspends instead of blocking the thread, and waiters are served strictly
// in arrival order (an unlock hands the lock straight to the oldest waiter, so nobody can barge in).
// A cancelled lock() leaves the queue and throws operation_aborted. Never hold it across work that
// waits for the same task's own progress.
class AsyncMutex : private detail::WaitTarget {
public:
    // Holds the lock until destroyed or unlock() is called.
    class Guard {
    public:
        // Holds nothing (a lock not taken, or one let go).
        Guard() noexcept = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        void unlock() {
            if (mutex_) std::exchange(mutex_, nullptr)->release();
        }
        bool owns_lock() const noexcept { return mutex_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : mutex_(m) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock();
    // The lock when it is free and nobody waits for it.
    std::optional<Guard> try_lock();
    bool is_locked() const;

private:
    void release();
    void enqueue(detail::Waiter* w) override;
    bool cancel(detail::Waiter* w) override;

    mutable std::mutex state_;
    bool locked_ = false;
    detail::WaiterList waiters_;
};

}  // namespace pelso::async
