// A server that keeps an IDLE open with a slow drip of untagged lines, or stops in the middle of a line:
// no real peer does this on demand. Every phase must end at its deadline, and the stop flag must end a
// watcher within moments whatever phase it is in.

#include "mail/realtime/race.hpp"
#include "pelso/mail/realtime/inbox_cycle.hpp"
#include "pelso/mail/realtime/watcher.hpp"
#include "support/async_run.hpp"
#include "support/fake_imap_server.hpp"
#include "realtime_fixture.hpp"

#include "../service/fake_account.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using namespace pelso;
using namespace pelso::mail::realtime;
using pelso::test::FakeCommand;
using pelso::test::FakeImapServer;
using pelso::test::FakeImapSession;
using pelso::test::run;

namespace {

// What the server does once IDLE arrives.
enum class Stall {
    // Drives IDLE handling against a FakeImapServer whose interceptor takes over each IDLE command
    // and stalls it in one of four ways, while every other command is left to the fake. idle_once
    // connects a client, times one idle_until_change call and turns a thrown Error into its
    // message. The first two tests use idle_once directly; the third runs a whole watcher on a
    // service and store built in a temporary directory. Each stall loop also watches a shared done
    // flag that a DripStop sets when it goes out of scope, so a case's session thread stops
    // stalling once that case is over.
    NoContinuation,   // drips untagged lines and never sends "+"
    DripForever,      // "+", then drips untagged lines and never answers DONE
    HalfLineInWait,   // "+", then half a line and silence
    HalfTaggedLine,   // "+", then after DONE half of the tagged answer and silence
};

// Keeps the fake's session threads from dripping past the test.
struct DripStop {
    // The interceptor holds its own copy of this pointer, so the flag lives as long as whichever
    // of the two holders lasts longer.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    // Each test declares this after the fake, so it is destroyed first and the stall loops see the
    // flag before the fake's destructor runs.
    ~DripStop() { done->store(true); }
};

void drip_until(FakeImapSession& s, const std::shared_ptr<std::atomic<bool>>& done) {
    // The 60 s cap ends the loop even if done is never set.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done->load() && std::chrono::steady_clock::now() < give_up) {
        // An untagged OK every 100 ms keeps data arriving at the client while the answer it waits
        // for never comes.
        s.send("* OK still here\r\n");
        std::this_thread::sleep_for(100ms);
    }
}

// Holds the session silent, checking the flag every 20 ms, up to the same 60 s cap.
void wait_until(const std::shared_ptr<std::atomic<bool>>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
}

void stall_idle(FakeImapServer& fake, Stall stall, std::shared_ptr<std::atomic<bool>> done) {
    fake.set_interceptor([stall, done](FakeImapSession& s, const FakeCommand& c) {
        // Returning false leaves every other command to the fake's own handling. The true returned
        // below marks IDLE as handled, although no tagged answer was sent.
        if (c.verb != "IDLE") return false;
        switch (stall) {
            case Stall::NoContinuation: drip_until(s, done); break;
            case Stall::DripForever:
                s.send("+ idling\r\n");
                drip_until(s, done);
                break;
            case Stall::HalfLineInWait:
                // '* 1 EXI' has no line end, so the client holds a partial line that never
                // completes.
                s.send("+ idling\r\n* 1 EXI");
                wait_until(done);
                break;
            case Stall::HalfTaggedLine:
                s.send("+ idling\r\n");
                // The stall starts only after the client's DONE, that is, once the client has left
                // the wait phase.
                s.read_line();  // DONE
                // Only the tag and one letter of the answer are sent, with no line end.
                s.send(c.tag + " O");
                wait_until(done);
                break;
        }
        return true;
    });
}

struct IdleRun {
    // Empty when idle_until_change threw; error then holds the Error's message.
    std::optional<IdleOutcome> outcome;
    std::string error;
    // Measures the idle_until_change call alone, not the connection.
    std::chrono::steady_clock::duration took{};
};

asio::awaitable<IdleRun> idle_once(imap::ImapServer server, imap::ImapConnectOptions options,
                                   async::WatchReceiver<bool> cancel, IdleLimits limits) {
    // The connection is made outside the try, so a failed connect leaves idle_once as an exception
    // instead of filling error.
    auto client = co_await imap::ImapClient::connect(std::move(server), std::move(options));
    IdleRun out;
    const auto started = std::chrono::steady_clock::now();
    try {
        out.outcome = co_await idle_until_change(client, cancel, limits);
    } catch (const Error& e) {
        out.error = e.message();
    }
    out.took = std::chrono::steady_clock::now() - started;
    co_return out;
}

}  // namespace

// Continuation and termination are at 800 ms and wait at 300 ms. NoContinuation should fail at the
// continuation deadline. DripForever and HalfTaggedLine should fail after the wait plus the
// termination deadline, about 300 + 800 = 1100 ms. All of these stay under 3000 ms. The dripping
// cases show that untagged lines do not extend a deadline.
TEST(StallingServer, EveryIdlePhaseEndsAtItsDeadline) {
    struct Case {
        Stall stall;
        const char* error;
        std::chrono::milliseconds longest;
    };
    IdleLimits limits;
    limits.continuation = 800ms;
    limits.wait = 300ms;
    limits.termination = 800ms;
    const std::vector<Case> cases{
        {Stall::NoContinuation, "IMAP IDLE continuation timed out", 3000ms},
        {Stall::DripForever, "IMAP IDLE termination timed out", 3000ms},
        {Stall::HalfTaggedLine, "IMAP IDLE termination timed out", 3000ms},
    };
    for (const auto& c : cases) {
        FakeImapServer fake;
        DripStop stop;
        stall_idle(fake, c.stall, stop.done);
        async::WatchSender<bool> cancel(false);
        auto out = run(idle_once(fake.server(), fake.connect_options(), cancel.subscribe(), limits));
        EXPECT_FALSE(out.outcome) << c.error;
        EXPECT_EQ(out.error, c.error);
        // Every stall lasts at least the 300 ms wait or an 800 ms deadline, so 300 ms is a lower
        // bound every case must reach.
        EXPECT_GE(out.took, 300ms) << c.error;
        EXPECT_LT(out.took, c.longest) << c.error;
    }
}

TEST(StallingServer, TheStopFlagEndsAnIdleInTheMiddleOfADripOrAHalfLine) {
    IdleLimits limits;
    // All deadlines are 30 s, so within this test only the stop flag can end the IDLE.
    limits.wait = 30s;
    limits.continuation = 30s;
    limits.termination = 30s;
    // HalfTaggedLine is left out: its stall begins only after DONE, which the 30 s wait never
    // reaches here.
    for (Stall stall : {Stall::NoContinuation, Stall::DripForever, Stall::HalfLineInWait}) {
        FakeImapServer fake;
        DripStop stop;
        stall_idle(fake, stall, stop.done);
        async::WatchSender<bool> cancel(false);
        auto task = pelso::test::test_runtime().spawn(
            idle_once(fake.server(), fake.connect_options(), cancel.subscribe(), limits));
        // Half a second puts the client inside the stall before the flag is raised.
        std::this_thread::sleep_for(500ms);
        const auto asked = std::chrono::steady_clock::now();
        cancel.send(true);
        auto out = run(task.join());
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << static_cast<int>(stall);
        ASSERT_TRUE(out.outcome) << out.error;
        // A stop is reported as the Cancelled outcome, not as an error.
        EXPECT_EQ(*out.outcome, IdleOutcome::Cancelled);
    }
}

TEST(StallingServer, AWatcherStuckInADrippingIdleStopsWithinMoments) {
    FakeImapServer fake;
    // The capabilities announce IDLE, so the watcher goes into IDLE and meets the stalling
    // interceptor.
    fake.account().capabilities = "IMAP4rev1 IDLE UIDPLUS MOVE SPECIAL-USE";
    fake.account().mailboxes.push_back(pelso::test::FakeMailbox{"INBOX", {}, 1, std::nullopt, std::nullopt, {}});
    DripStop stop;
    stall_idle(fake, Stall::DripForever, stop.done);
    pelso::test::TempDir dir;
    Store store = Store::open(dir / "pelso.db");
    Account account = pelso::test::fake_server_account(fake.port());
    store.save_account(account);
    auto service = std::make_shared<mail::MailService>(store);
    // The 60 s passed here is far beyond the test's own waits, so it cannot end the stall before
    // the stop flag does.
    service->set_imap_options(fake.connect_options(60s));
    service->credentials().set_password(account, fake.account().password);

    pelso::test::realtime::Recorder recorder;
    WatcherEnvironment env(store);
    env.service = service;
    env.publish = [&recorder](const std::string& e, const json::Json& p) { recorder.record(e, p); };
    env.hydration_limiter = async::Semaphore::create(3);
    async::WatchSender<bool> cancel(false);
    auto task = async::spawn(pelso::test::test_runtime().executor(), run_watcher(env, account, cancel.subscribe()));

    auto received = [&fake](std::string_view what) {
        for (const auto& line : fake.received())
            if (line.find(what) != std::string::npos) return true;
        return false;
    };
    // Polls what the fake received every 50 ms, for up to 20 s, until an IDLE command shows up.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!received(" IDLE") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(received(" IDLE"));
    // Past the five-second wait: the watcher has written DONE and reads a drip that never ends.
    std::this_thread::sleep_for(6s);
    const auto asked = std::chrono::steady_clock::now();
    cancel.send(true);
    run(task.join());
    // Even while held in a drip that never ends, the watcher must stop within 2 s of the flag.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    // It never got a good cycle, and no failure was reported either: stopping is not an outage.
    for (const auto& [event, payload] : recorder.events())
        EXPECT_EQ(payload["state"], "connecting") << event << " " << payload.dump();
}
