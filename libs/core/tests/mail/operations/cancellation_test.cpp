/*
 * These tests exercise the cancellation flag: a CancelSender publishes a boolean, and a subscribed
 * CancelReceiver lets a coroutine wait on it, either for a delay or until cancelled. Waits run on
 * the test runtime's executor while the test changes or drops the sender, and futures show whether
 * each wait ended and with what result.
 */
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

// Wrapping wait_or_cancel in its own coroutine lets one receiver and delay go to run or co_spawn.
// True means the flag ended the wait; false means the delay ran out or the flag was set clear.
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
    // Each change ends the wait well inside its ten-second delay, returning the flag's new value,
    // and a dropped sender counts as a cancel. The unique_ptr only lets the sender be destroyed
    // mid-wait, and the 20 ms sleep lets the coroutine start waiting first.
    for (const Case& c : {Case{"set", true, true}, Case{"cleared", false, false}, Case{"dropped", std::nullopt, true}}) {
        auto flag = std::make_unique<CancelSender>(false);
        auto waiting = asio::co_spawn(test_runtime().executor(), wait_on(flag->subscribe(), 10s), asio::use_future);
        std::this_thread::sleep_for(20ms);
        if (c.sent) flag->send(*c.sent); else flag.reset();
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << c.name;
        EXPECT_EQ(waiting.get(), c.expected) << c.name;
    }
}

TEST(CancelWaits, WaitForCancellationEndsOnlyOnAStopOrAGoneSender) {
    auto waiting_on = [](CancelReceiver rx) {
        return asio::co_spawn(test_runtime().executor(), mail::realtime::wait_for_cancellation(std::move(rx)),
                               asio::use_future);
    };
    // A flag already set, or a sender already gone, ends the wait at once.
    {
        CancelSender flag = mail::realtime::make_cancel_flag();
        flag.send(true);
        EXPECT_EQ(waiting_on(flag.subscribe()).wait_for(5s), std::future_status::ready);
    }
    {
        auto flag = std::make_unique<CancelSender>(false);
        auto rx = flag->subscribe();
        flag.reset();
        EXPECT_EQ(waiting_on(std::move(rx)).wait_for(5s), std::future_status::ready);
    }
    // A clear flag keeps it waiting through a change that leaves the flag clear; the stop ends it.
    {
        CancelSender flag = mail::realtime::make_cancel_flag();
        auto waiting = waiting_on(flag.subscribe());
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        flag.send(false);
        // Unlike wait_or_cancel, this wait survives a send of false.
        EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
        flag.send(true);
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_NO_THROW(waiting.get());
    }
    // The sender dropped while it waits ends it too.
    {
        auto flag = std::make_unique<CancelSender>(false);
        auto waiting = waiting_on(flag->subscribe());
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        flag.reset();
        EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
    }
}

}  // namespace
}  // namespace pelso::test
