#include "pelso/mail/realtime/cancellation.hpp"

#include "support/async_run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

namespace pelso::test {
namespace {

using namespace std::chrono_literals;
using mail::realtime::CancelReceiver;
using mail::realtime::CancelSender;

asio::awaitable<bool> wait_on(CancelReceiver rx, std::chrono::milliseconds delay) {
    co_return co_await mail::realtime::wait_or_cancel(delay, rx);
}

TEST(CancelWaits, WaitOrCancelReportsWhatEndedIt) {
    {
        CancelSender flag = mail::realtime::make_cancel_flag();
        EXPECT_FALSE(run(wait_on(flag.subscribe(), 20ms)));  // the delay passed
    }
    struct Case {
        const char* name;
        std::optional<bool> sent;  // none: the sender is dropped
        bool expected;
    };
    for (const Case& c : {Case{"set", true, true}, Case{"cleared", false, false}, Case{"dropped", std::nullopt, true}}) {
        auto flag = std::make_unique<CancelSender>(false);
        auto waiting = asio::co_spawn(test_runtime().executor(), wait_on(flag->subscribe(), 10s), asio::use_future);
        std::this_thread::sleep_for(20ms);
        if (c.sent) flag->send(*c.sent); else flag.reset();
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << c.name;
        EXPECT_EQ(waiting.get(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace pelso::test
