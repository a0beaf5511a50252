#pragma once

#include "pelso/async/detail/waiter.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace pelso::async {

// A counting semaphore for coroutines. Permits are handed out in arrival order: a waiter that asks for
// more than is free holds back everyone behind it. A permit owns a share of the semaphore, so it may
// outlive the scope that acquired it (moved into a task, say) and gives its permits back when destroyed.
class Semaphore : public std::enable_shared_from_this<Semaphore>, private detail::WaitTarget {
    struct Private {};

public:
    class OwnedPermit {
    public:
        OwnedPermit(OwnedPermit&& other) noexcept
            : semaphore_(std::move(other.semaphore_)), count_(std::exchange(other.count_, 0)) {}
        OwnedPermit& operator=(OwnedPermit&& other) noexcept {
            if (this != &other) {
                release();
                semaphore_ = std::move(other.semaphore_);
                count_ = std::exchange(other.count_, 0);
            }
            return *this;
        }
        OwnedPermit(const OwnedPermit&) = delete;
        OwnedPermit& operator=(const OwnedPermit&) = delete;
        ~OwnedPermit() { release(); }

        std::size_t count() const noexcept { return count_; }
        // Gives the permits back now.
        void release() {
            if (semaphore_ && count_) semaphore_->add_permits(count_);
            semaphore_.reset();
            count_ = 0;
        }

    private:
        friend class Semaphore;
        OwnedPermit(std::shared_ptr<Semaphore> s, std::size_t n) : semaphore_(std::move(s)), count_(n) {}
        std::shared_ptr<Semaphore> semaphore_;
        std::size_t count_;
    };

    static std::shared_ptr<Semaphore> create(std::size_t permits) {
        return std::make_shared<Semaphore>(Private{}, permits);
    }
    Semaphore(Private, std::size_t permits) : permits_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits until `count` permits are free and it is this caller's turn. A cancelled wait leaves the
    // queue (letting those behind it go ahead) and throws operation_aborted.
    asio::awaitable<OwnedPermit> acquire_owned(std::size_t count = 1);
    // The permits when they are free and nobody waits.
    std::optional<OwnedPermit> try_acquire_owned(std::size_t count = 1);
    std::size_t available_permits() const;
    void add_permits(std::size_t count);

private:
    void enqueue(detail::Waiter* w) override;
    bool cancel(detail::Waiter* w) override;
    // Grants permits to the waiters at the front that fit; returns them as a chain to complete unlocked.
    detail::Waiter* grant_locked();

    mutable std::mutex state_;
    std::size_t permits_;
    detail::WaiterList waiters_;
};

}  // namespace pelso::async
