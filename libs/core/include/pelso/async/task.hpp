#pragma once

#include "pelso/async/detail/waiter.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace pelso::async {

namespace detail {

struct TaskStateBase : WaitTarget {
    explicit TaskStateBase(asio::any_io_executor s) : strand(std::move(s)) {}
    virtual ~TaskStateBase() = default;

    asio::any_io_executor strand;
    // Emitted and finished_on_strand read only on the strand, where the task's completion also runs.
    asio::cancellation_signal signal;
    bool finished_on_strand = false;

    std::mutex mutex;
    bool finished = false;
    std::exception_ptr error;
    WaiterList joiners;

    void finish(std::exception_ptr e) {
        finished_on_strand = true;
        Waiter* all = nullptr;
        {
            std::lock_guard lk(mutex);
            finished = true;
            error = e;
            all = joiners.take_all();
        }
        complete_chain(all, {});
    }

    void enqueue(Waiter* w) override {
        std::unique_lock lk(mutex);
        if (finished) {
            lk.unlock();
            w->complete({});
            return;
        }
        joiners.push_back(w);
    }

    bool cancel(Waiter* w) override {
        std::lock_guard lk(mutex);
        if (!w->linked) return false;
        joiners.remove(w);
        return true;
    }
};

template <class T>
struct TaskState : TaskStateBase {
    using TaskStateBase::TaskStateBase;
    std::optional<T> value;
};

template <>
struct TaskState<void> : TaskStateBase {
    using TaskStateBase::TaskStateBase;
};

template <class T>
asio::awaitable<void> run_task_body(asio::awaitable<T> work, std::shared_ptr<TaskState<T>> state) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
    } else {
        state->value.emplace(co_await std::move(work));
    }
}

}  // namespace detail

// A handle to a coroutine started by spawn(). cancel() reaches whatever the task awaits at that moment
// (sockets, timers, the primitives of this library) and every await after it, each of which then throws
// operation_aborted. Dropping the handle leaves the task running.
template <class T>
class Task {
public:
    Task() = default;

    // Requests cancellation; safe from any thread, at any time, also after the task finished.
    void cancel() const {
        if (!state_) return;
        asio::post(state_->strand, [s = state_] {
            if (!s->finished_on_strand) s->signal.emit(asio::cancellation_type::terminal);
        });
    }

    bool is_finished() const {
        if (!state_) return true;
        std::lock_guard lk(state_->mutex);
        return state_->finished;
    }

    // Waits for the task and returns its result or throws what it threw. Takes the result: call once.
    asio::awaitable<T> join() {
        auto state = state_;
        co_await detail::suspend(*state, 0);
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
    }

    bool valid() const noexcept { return state_ != nullptr; }

private:
    template <class U>
    friend Task<U> spawn(const asio::any_io_executor& ex, asio::awaitable<U> work);
    explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `work` on a strand of `ex` (so its cancellation and its completions are serialised) and returns
// its handle.
template <class T>
Task<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> work) {
    asio::any_io_executor strand = asio::make_strand(ex);
    auto state = std::make_shared<detail::TaskState<T>>(strand);
    asio::co_spawn(strand, detail::run_task_body<T>(std::move(work), state),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state](std::exception_ptr e) { state->finish(e); }));
    return Task<T>(std::move(state));
}

}  // namespace pelso::async
