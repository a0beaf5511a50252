/*
 * Suspends a coroutine until a WaitTarget grants it. A heap waiter wraps the completion handler
 * and the wanted count, hooks the handler's cancellation slot, and is then passed to enqueue.
 */
#include "pelso/async/detail/waiter.hpp"

namespace pelso::async::detail {

asio::awaitable<void> suspend(WaitTarget& target, std::uint64_t wanted) {
    WaitTarget* t = &target;
    auto initiation = [t, wanted](auto handler) {
        using H = decltype(handler);
        auto* w = new WaiterImpl<H>(std::move(handler));
        w->wanted = wanted;
        auto slot = asio::get_associated_cancellation_slot(w->handler());
        if (slot.is_connected()) {
            slot.assign([w, t](asio::cancellation_type type) {
                // cancel fails once the target has unlinked the waiter to grant it, so a late
                // cancellation cannot complete it a second time.
                if (type != asio::cancellation_type::none && t->cancel(w))
                    w->complete(asio::error::operation_aborted);
            });
        }
        t->enqueue(w);
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        initiation,
        asio::use_awaitable);
}

}  // namespace pelso::async::detail
