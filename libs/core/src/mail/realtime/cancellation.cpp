#include "pelso/mail/realtime/cancellation.hpp"

#include "pelso/async/runtime.hpp"

namespace pelso::mail::realtime {

asio::awaitable<bool> wait_or_cancel(std::chrono::steady_clock::duration delay, CancelReceiver& cancel) {
    auto changed = co_await async::with_timeout(cancel.changed(), delay);
    if (!changed) co_return false;
    // changed() is false only when the sender is gone, which asks for a stop.
    co_return *changed ? cancel.get() : true;
}

asio::awaitable<void> wait_for_cancellation(CancelReceiver cancel) {
    bool stop = cancel.get() || cancel.is_closed();
    while (!stop) {
        // changed() is false only when the sender is gone.
        const bool fresh = co_await cancel.changed();
        stop = !fresh || cancel.get();
    }
}

json::Json to_json(const MailHydrated& event) {
    json::Json j = json::Json::object();
    j["accountId"] = event.account_id;
    j["messageId"] = event.message_id;
    return j;
}

}  // namespace pelso::mail::realtime
