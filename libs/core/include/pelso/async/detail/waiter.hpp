#pragma once

// The suspension machinery shared by the asynchronous primitives: a coroutine that must wait becomes a
// Waiter in its primitive's FIFO list; whoever unlinks it (a release, or the coroutine's cancellation
// slot) completes it exactly once, and the coroutine resumes on its own executor.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

namespace pelso::async::detail {

class Waiter {
public:
    virtual ~Waiter() = default;
    // Resumes the waiting coroutine with `ec` (success or operation_aborted) on its executor and frees
    // this object there. Call it without holding the primitive's lock.
    virtual void complete(std::error_code ec) = 0;

    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    bool linked = false;
    // What the waiter asks for: the permits of a semaphore, the version a watch receiver has seen.
    std::uint64_t wanted = 0;
};

// An intrusive FIFO list of waiters, guarded by its owner's lock.
class WaiterList {
public:
    bool empty() const noexcept { return head_ == nullptr; }
    Waiter* front() const noexcept { return head_; }

    void push_back(Waiter* w) noexcept {
        w->prev = tail_;
        w->next = nullptr;
        if (tail_) tail_->next = w; else head_ = w;
        tail_ = w;
        w->linked = true;
    }

    void remove(Waiter* w) noexcept {
        if (w->prev) w->prev->next = w->next; else head_ = w->next;
        if (w->next) w->next->prev = w->prev; else tail_ = w->prev;
        w->prev = w->next = nullptr;
        w->linked = false;
    }

    Waiter* pop_front() noexcept {
        Waiter* w = head_;
        if (w) remove(w);
        return w;
    }

    // Unlinks every waiter and returns them as a singly linked chain through `next`.
    Waiter* take_all() noexcept {
        Waiter* all = head_;
        for (Waiter* w = head_; w; w = w->next) w->linked = false;
        head_ = tail_ = nullptr;
        return all;
    }

private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

// Completes a chain returned by take_all.
inline void complete_chain(Waiter* chain, std::error_code ec) {
    while (chain) {
        Waiter* next = chain->next;
        chain->complete(ec);
        chain = next;
    }
}

template <class Handler>
class WaiterImpl final : public Waiter {
public:
    explicit WaiterImpl(Handler handler)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

    Handler& handler() noexcept { return handler_; }

    void complete(std::error_code ec) override {
        // The slot is cleared on the coroutine's own executor, where its cancellation is emitted, never
        // from inside the cancellation handler itself.
        asio::post(work_, [this, ec]() mutable {
            auto slot = asio::get_associated_cancellation_slot(handler_);
            if (slot.is_connected()) slot.clear();
            Handler h = std::move(handler_);
            delete this;
            std::move(h)(ec);
        });
    }

private:
    Handler handler_;
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) work_;
};

// What a waiter waits on. enqueue() takes a new waiter: it links it into the primitive's list under the
// primitive's lock, or completes it at once when what it waits for is already there. cancel() runs when
// the waiting coroutine is cancelled: true when it unlinked the waiter (which is then completed with
// operation_aborted), false when the waiter was already granted.
class WaitTarget {
public:
    virtual void enqueue(Waiter* w) = 0;
    virtual bool cancel(Waiter* w) = 0;

protected:
    ~WaitTarget() = default;
};

// Suspends the calling coroutine as one waiter of `target`, asking for `wanted`. Throws
// asio::system_error(operation_aborted) when cancelled. The target must outlive the wait.
asio::awaitable<void> suspend(WaitTarget& target, std::uint64_t wanted);

}  // namespace pelso::async::detail
