/*
 * Counting semaphore whose waiters queue in FIFO order, each with the number of permits it wants.
 * Every change to the permit count or the queue runs grant_locked under the lock, and
 * complete_chain resumes the granted waiters only after the lock is released. OwnedPermit holds a
 * shared_ptr to the semaphore, so the semaphore must itself be owned by a shared_ptr.
 */
#include "pelso/async/semaphore.hpp"

namespace pelso::async {

asio::awaitable<Semaphore::OwnedPermit> Semaphore::acquire_owned(std::size_t count) {
    if (auto p = try_acquire_owned(count)) co_return std::move(*p);
    auto self = shared_from_this();
    co_await detail::suspend(*self, count);
    co_return OwnedPermit(std::move(self), count);
}

std::optional<Semaphore::OwnedPermit> Semaphore::try_acquire_owned(std::size_t count) {
    std::lock_guard lk(state_);
    if (!waiters_.empty() || permits_ < count) return std::nullopt;
    permits_ -= count;
    return OwnedPermit(shared_from_this(), count);
}

std::size_t Semaphore::available_permits() const {
    std::lock_guard lk(state_);
    return permits_;
}

void Semaphore::add_permits(std::size_t count) {
    detail::Waiter* ready = nullptr;
    {
        std::lock_guard lk(state_);
        permits_ += count;
        ready = grant_locked();
    }
    detail::complete_chain(ready, {});
}

void Semaphore::enqueue(detail::Waiter* w) {
    detail::Waiter* ready = nullptr;
    {
        std::lock_guard lk(state_);
        waiters_.push_back(w);
        ready = grant_locked();
    }
    detail::complete_chain(ready, {});
}

bool Semaphore::cancel(detail::Waiter* w) {
    detail::Waiter* ready = nullptr;
    {
        std::lock_guard lk(state_);
        // A waiter already granted by grant_locked is unlinked, so cancelling it fails.
        if (!w->linked) return false;
        waiters_.remove(w);
        ready = grant_locked();
    }
    detail::complete_chain(ready, {});
    return true;
}

detail::Waiter* Semaphore::grant_locked() {
    detail::Waiter* head = nullptr;
    detail::Waiter** tail = &head;
    // Only the front waiter is checked: if it wants 5 permits and 3 are free, a later waiter
    // wanting 1 keeps waiting too.
    while (!waiters_.empty() && waiters_.front()->wanted <= permits_) {
        detail::Waiter* w = waiters_.pop_front();
        permits_ -= w->wanted;
        *tail = w;
        tail = &w->next;
    }
    *tail = nullptr;
    return head;
}

}  // namespace pelso::async
