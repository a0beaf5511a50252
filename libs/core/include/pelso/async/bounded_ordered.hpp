#pragma once

// Runs one operation per item of a list with two bounds at once: at most `limit` tasks of this call exist,
// and each task holds a permit of a shared limiter while its operation runs, so every fan-out of the
// program together stays within the limiter's permits. Results come back in the order of the items,
// whatever order the tasks finish in.

#include "pelso/async/semaphore.hpp"
#include "pelso/async/task.hpp"
#include "pelso/async/watch.hpp"
#include "pelso/support/error.hpp"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelso::async {

namespace detail {

// What the tasks of one call hand back to its collector: finished (index, result) pairs, a result being
// absent when the task ended abnormally, and a counter the collector waits on.
template <class R>
struct BoundedResults {
    std::mutex mutex;
    std::deque<std::pair<std::size_t, std::optional<R>>> finished;
    WatchSender<std::uint64_t> count{0};

    void push(std::size_t index, std::optional<R> result) {
        std::uint64_t n;
        {
            std::lock_guard lk(mutex);
            finished.emplace_back(index, std::move(result));
            n = finished.size();
        }
        count.send(n);
    }
};

template <class R, class Item, class Op>
asio::awaitable<void> bounded_item(std::shared_ptr<Semaphore> limiter, std::shared_ptr<BoundedResults<R>> results,
                                   std::size_t index, Item item, Op operation) {
    std::optional<R> result;
    try {
        // The permit is taken inside the task and given back when the operation ends, however it ends.
        auto permit = co_await limiter->acquire_owned();
        result.emplace(co_await operation(std::move(item)));
    } catch (...) {
        result.reset();
    }
    results->push(index, std::move(result));
}

}  // namespace detail

// `operation(item)` returns an asio::awaitable<R>; a failure of one item belongs in R (a failure text, say),
// so it stands at its position while the other items run on. An operation that throws is a programming
// error: the call fails with "bounded task must not panic". A zero limit fails with "bounded work requires
// a non-zero limit"; an empty list returns at once. Abandoning the call (cancelling the awaiting task)
// cancels every task still running, which gives its permit back; items not yet started never start.
template <class Item, class Op>
auto run_bounded_ordered(std::shared_ptr<Semaphore> limiter, std::vector<Item> items, std::size_t limit,
                         Op operation) -> asio::awaitable<std::vector<typename std::invoke_result_t<Op&, Item>::value_type>> {
    using R = typename std::invoke_result_t<Op&, Item>::value_type;
    if (limit == 0) throw Error("bounded work requires a non-zero limit", ErrorKind::invalid_input);
    std::vector<R> out;
    if (items.empty()) co_return out;

    auto results = std::make_shared<detail::BoundedResults<R>>();
    auto seen = results->count.subscribe();
    const auto executor = co_await asio::this_coro::executor;

    // Cancels the tasks still running when the collector leaves early (cancelled, or failing).
    struct InFlight {
        std::vector<Task<void>> tasks;
        ~InFlight() {
            for (auto& t : tasks)
                if (!t.is_finished()) t.cancel();
        }
    } in_flight;

    std::vector<std::pair<std::size_t, R>> collected;
    collected.reserve(items.size());
    std::size_t next = 0;
    std::size_t running = 0;
    for (;;) {
        while (next < items.size() && running < limit) {
            in_flight.tasks.push_back(async::spawn(
                executor, detail::bounded_item<R, Item, Op>(limiter, results, next, std::move(items[next]), operation)));
            ++next;
            ++running;
        }
        if (running == 0) break;
        std::optional<std::pair<std::size_t, std::optional<R>>> done;
        while (!done) {
            seen.mark_seen();
            {
                std::lock_guard lk(results->mutex);
                if (!results->finished.empty()) {
                    done.emplace(std::move(results->finished.front()));
                    results->finished.pop_front();
                }
            }
            if (!done) co_await seen.wait_for_change();
        }
        --running;
        std::erase_if(in_flight.tasks, [](const Task<void>& t) { return t.is_finished(); });
        if (!done->second) throw Error("bounded task must not panic", ErrorKind::other);
        collected.emplace_back(done->first, std::move(*done->second));
    }
    std::stable_sort(collected.begin(), collected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.reserve(collected.size());
    for (auto& [index, result] : collected) out.push_back(std::move(result));
    co_return out;
}

}  // namespace pelso::async
