// The real-time INBOX watch: the back-off table and the pause rule, and the kept session against a real
// Dovecot (IDLE, new mail, an outage, a refused password).

#include "pelso/mail/realtime/inbox_cycle.hpp"
#include "pelso/mail/realtime/watcher.hpp"
#include "support/async_run.hpp"
#include "support/dovecot_server.hpp"
#include "support/temp_dir.hpp"
#include "realtime_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using namespace pelso;
using namespace pelso::mail::realtime;
using pelso::test::DovecotServer;
using pelso::test::run;
using pelso::test::run_error;
using namespace pelso::test::realtime;

namespace {

// Tests the INBOX watcher at two levels: the pure back-off and pause rules, checked against fixed
// tables, and the watcher run against a live Dovecot from the DovecotWatch fixture. The Dovecot
// tests either run single cycles of an InboxWatch by hand, or spawn run_watcher on the test
// runtime and follow it through the events the fixture's recorder collects. A WatchSender<bool> is
// the stop flag in each test: sending true ends a spawned watcher, which the test then joins. The
// refused-password test joins without sending it, because that watcher ends by itself. The store
// is read after each step to see what a sync kept or parked.
Uuid id_with_first_byte(std::uint8_t first) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = first;
    // Bytes 6 and 8 take the same values in every id, so two ids from this helper differ only in
    // byte 0, the byte the jitter cases vary.
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    return Uuid(bytes);
}

}  // namespace

// Each case pins the share jitter_percent gives one id and the delays that share produces. At
// share 0 the row is 1000, 2000, 5000, 10000, 30000 and 60000 ms, and a share scales every entry:
// -7 gives 1000 × 0.93 = 930 and 60000 × 0.93 = 55800.
TEST(RealtimeBackoff, DelaysFollowTheTableWithTheAccountsShare) {
    struct Case {
        std::uint8_t first_byte;
        int jitter;
        std::vector<std::int64_t> delays_ms;  // failures 1..7
        std::int64_t polling_ms;
    };
    const std::vector<Case> cases{
        {0x00, -10, {900, 1800, 4500, 9000, 27000, 54000, 54000}, 270000},
        {0x0a, 0, {1000, 2000, 5000, 10000, 30000, 60000, 60000}, 300000},
        {0xff, -7, {930, 1860, 4650, 9300, 27900, 55800, 55800}, 279000},
        {0x14, 10, {1100, 2200, 5500, 11000, 33000, 66000, 66000}, 330000},
    };
    for (const auto& c : cases) {
        const int jitter = jitter_percent(id_with_first_byte(c.first_byte));
        EXPECT_EQ(jitter, c.jitter) << int(c.first_byte);
        // Failure counts start at 1; failures 6 and 7 give the same delay, so the delay stops
        // growing at the table's last entry.
        for (std::size_t i = 0; i < c.delays_ms.size(); ++i)
            EXPECT_EQ(backoff_delay(i + 1, jitter).count(), c.delays_ms[i]) << int(c.first_byte) << " failure " << i + 1;
        // The polling delay takes the same share: 300000 ms at 0, 270000 at -10 and 330000 at +10.
        EXPECT_EQ(polling_delay(jitter).count(), c.polling_ms);
    }
    // Even the largest possible failure count still yields the 60000 ms top entry at share 0.
    EXPECT_EQ(backoff_delay(UINT64_MAX, 0).count(), 60000);
}

// An authentication-kind error pauses unless its response code is UNAVAILABLE or LIMIT, and those
// two cases expect no pause. The io and refused kinds never pause, even when the message text
// mentions authentication.
TEST(RealtimeBackoff, OnlyARefusalOfTheCredentialsPauses) {
    struct Case {
        Error error;
        bool pauses;
    };
    const std::vector<Case> cases{
        {Error("IMAP authentication rejected", ErrorKind::authentication).set_response_code("AUTHENTICATIONFAILED"), true},
        {Error("IMAP authentication rejected", ErrorKind::authentication), true},
        {Error("credentials are not stored for this account", ErrorKind::authentication), true},
        {Error("IMAP authentication rejected", ErrorKind::authentication).set_response_code("UNAVAILABLE"), false},
        {Error("IMAP authentication rejected", ErrorKind::authentication).set_response_code("LIMIT"), false},
        {Error("connection refused", ErrorKind::io), false},
        {Error("IMAP server said authentication is down", ErrorKind::refused), false},
    };
    // The full message is printed with a failed expectation, so the failing case can be told
    // apart.
    for (const auto& c : cases) EXPECT_EQ(is_authentication_failure(c.error), c.pauses) << c.error.full_message();
}

TEST_F(DovecotWatch, KeepsOneSessionAndReadsTheInboxOnlyWhenItChanged) {
    dovecot.load_messages("INBOX", 3);
    CycleLimits limits;
    // A 300 ms IDLE wait makes each quiet cycle below return after a short IDLE instead of a long
    // one.
    limits.idle.wait = 300ms;
    InboxWatch watch(service, account, limits);
    async::WatchSender<bool> cancel(false);

    // The first read of a never-synced INBOX stores what is there.
    auto first = run(watch.cycle(cancel.subscribe(), 300));
    EXPECT_FALSE(first.polling);
    EXPECT_EQ(store.mailbox_uids(account.id, "INBOX").size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Nothing changed on the server, so these cycles report no messages and no detection time.
        // refreshes() staying at 1 below shows they did not read the INBOX again.
        auto quiet = run(watch.cycle(cancel.subscribe(), 300));
        EXPECT_TRUE(quiet.new_messages.empty());
        EXPECT_FALSE(quiet.detected_at);
    }
    EXPECT_EQ(watch.refreshes(), 1u);

    dovecot.append_message("INBOX", pelso::test::make_test_message(40));
    // The appended message is the only change, so this cycle reads the INBOX a second time and
    // returns just that message.
    auto arrived = run(watch.cycle(cancel.subscribe(), 300));
    ASSERT_EQ(arrived.new_messages.size(), 1u);
    EXPECT_EQ(arrived.new_messages[0].subject, "Test message 40");
    EXPECT_EQ(store.mailbox_uids(account.id, "INBOX").size(), 4u);

    EXPECT_EQ(watch.refreshes(), 2u);
    // Five cycles and one sign-in: the session opened by the first cycle was kept for all the
    // others.
    EXPECT_EQ(watch.sign_ins(), 1u);
    run(watch.close());
    EXPECT_FALSE(watch.has_session());
}

TEST_F(DovecotWatch, AMessageSavedIntoTheInboxIsAnnouncedWithinSeconds) {
    async::WatchSender<bool> cancel(false);
    auto task = async::spawn(pelso::test::test_runtime().executor(),
                             run_watcher(environment(), account, cancel.subscribe()));
    // Saving only after the watcher reports idle means the arrival has to be noticed by the
    // running session rather than by a first read at start.
    ASSERT_TRUE(recorder.wait_for(state_is("idle"), 30s));
    const auto saved = std::chrono::steady_clock::now();
    dovecot.doveadm({"save", "-u", dovecot.user(), "-m", "INBOX"}, pelso::test::make_test_message(7));
    auto arrival = recorder.wait_for([](const std::string& e, const json::Json&) { return e == "mail-arrived"; }, 30s);
    ASSERT_TRUE(arrival);
    // Ten seconds bounds the time from save to announcement, far below any polling delay in the
    // back-off table (270000 ms or more).
    EXPECT_LT(std::chrono::steady_clock::now() - saved, 10s);
    EXPECT_EQ((*arrival)["accountId"], account.id.to_string());
    ASSERT_EQ((*arrival)["messages"].size(), 1u);
    EXPECT_EQ((*arrival)["messages"][0]["subject"], "Test message 7");
    // detectedAt must parse as an RFC 3339 time.
    EXPECT_TRUE(parse_rfc3339((*arrival)["detectedAt"].get<std::string>()));
    EXPECT_EQ(store.mailbox_uids(account.id, "INBOX").size(), 1u);

    cancel.send(true);
    run(task.join());
    // One session all along: "connecting" went out once.
    std::size_t connecting = 0;
    for (const auto& [event, payload] : recorder.events())
        if (event == "mail-sync-state" && payload["state"] == "connecting") ++connecting;
    EXPECT_EQ(connecting, 1u);
}

TEST_F(DovecotWatch, AnOutageIsRetriedAndTheWatcherRecovers) {
    async::WatchSender<bool> cancel(false);
    auto task = async::spawn(pelso::test::test_runtime().executor(),
                             run_watcher(environment(), account, cancel.subscribe()));
    std::size_t cursor = 0;
    // The same cursor is handed to every wait below, so each wait continues from the events
    // matched before it.
    ASSERT_TRUE(recorder.wait_for(state_is("idle"), 30s, &cursor));
    // Stopping the server can take seconds, and the watcher fails during it: the first retry lies about a
    // second after the failure, somewhere between these two instants.
    const auto before_stop = now_utc();
    dovecot.stop();
    auto retrying = recorder.wait_for(state_is("retrying"), 30s, &cursor);
    ASSERT_TRUE(retrying);
    EXPECT_EQ((*retrying)["errorKind"], "connection");
    auto retry_at = parse_rfc3339((*retrying)["retryAt"].get<std::string>());
    ASSERT_TRUE(retry_at);
    // The first delay is 1000 ms with a share between -10 and +10 percent, so retryAt lies 900 to
    // 1100 ms after the failure. A failure 2 s into the stop, for example, gives a retryAt between
    // before_stop + 2900 ms and before_stop + 3100 ms.
    EXPECT_GE(*retry_at, before_stop + 900ms);
    EXPECT_LE(*retry_at, now_utc() + 1100ms);

    // After the restart the watcher has to reach idle again on its own and then still announce new
    // mail, showing it has a working session once more.
    dovecot.restart();
    ASSERT_TRUE(recorder.wait_for(state_is("idle"), 60s, &cursor));
    dovecot.append_message("INBOX", pelso::test::make_test_message(3));
    ASSERT_TRUE(recorder.wait_for([](const std::string& e, const json::Json&) { return e == "mail-arrived"; }, 30s,
                                  &cursor));
    cancel.send(true);
    run(task.join());
}

TEST_F(DovecotWatch, ARefusedPasswordPausesTheWatcherForGood) {
    // A wrong stored password makes the server refuse the sign-in, the kind of error
    // is_authentication_failure pauses on.
    service->credentials().set_password(account, "not the password");
    async::WatchSender<bool> cancel(false);
    auto task = async::spawn(pelso::test::test_runtime().executor(),
                             run_watcher(environment(), account, cancel.subscribe()));
    auto paused = recorder.wait_for(state_is("paused"), 30s);
    ASSERT_TRUE(paused);
    EXPECT_EQ((*paused)["errorKind"], "authentication");
    // A pause carries no retry time, unlike the retrying state in the outage test.
    EXPECT_TRUE((*paused)["retryAt"].is_null());
    run(task.join());  // ended by itself
    auto events = recorder.events();
    // Exactly two events, connecting and then the pause: no retrying state was published between
    // them.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second["state"], "connecting");
}

// A message whose header fields break the per-message budget: a References list of well over 1 MiB.
static std::string message_over_budget(int n) {
    // The References field grows until it holds at least 1,200,000 bytes. Each entry starts with a
    // space after the previous CRLF, so it continues the same header field on a new line.
    std::string references;
    for (int i = 0; references.size() < 1'200'000; ++i)
        references += " <reference-" + std::to_string(i) + "-padding-padding-padding@example.org>\r\n";
    // n goes into both the Subject and the Message-ID, so two such messages stay distinct.
    return "From: Big <big@example.org>\r\nTo: test@localhost\r\nSubject: Huge thread " + std::to_string(n) +
           "\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\nMessage-ID: <huge-" + std::to_string(n) +
           "@example.org>\r\nReferences:" + references + "\r\nBody.\r\n";
}

// What a sync leaves out is in the account's status, from the first settled state on, and a cycle that
// parks another message publishes the status again.
TEST_F(DovecotWatch, AMessageOverABudgetIsParkedAndTheStatusSaysWhichAndWhy) {
    // The normal message becomes UID 1 and the oversized one UID 2, the UID the parked entry must
    // name.
    dovecot.load_messages("INBOX", 1);
    dovecot.append_message("INBOX", message_over_budget(2));
    async::WatchSender<bool> cancel(false);
    auto task = async::spawn(pelso::test::test_runtime().executor(),
                             run_watcher(environment(), account, cancel.subscribe()));
    std::size_t cursor = 0;
    auto idle = recorder.wait_for(state_is("idle"), 30s, &cursor);
    ASSERT_TRUE(idle);
    ASSERT_EQ((*idle)["parkedMessages"].size(), 1u) << idle->dump();
    EXPECT_EQ((*idle)["parkedMessages"][0]["mailbox"], "INBOX");
    EXPECT_EQ((*idle)["parkedMessages"][0]["uid"], 2);
    EXPECT_THAT((*idle)["parkedMessages"][0]["reason"].get<std::string>(), testing::HasSubstr("safety limit"));
    // The store keeps only the normal message. The parked one is listed by parked_messages with
    // the same reason the state published.
    EXPECT_EQ(store.mailbox_uids(account.id, "INBOX").size(), 1u);
    EXPECT_EQ(store.parked_messages(account.id), (std::vector<ParkedMessage>{
                                                     {"INBOX", 2, (*idle)["parkedMessages"][0]["reason"].get<std::string>()}}));

    // UID 3 is normal and UID 4 is over the budget, so the next publication should list two parked
    // messages, the new one second.
    dovecot.append_message("INBOX", pelso::test::make_test_message(3));
    dovecot.append_message("INBOX", message_over_budget(4));
    auto again = recorder.wait_for(
        [](const std::string& e, const json::Json& p) { return e == "mail-sync-state" && p["parkedMessages"].size() == 2; },
        30s, &cursor);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["state"], "idle");
    EXPECT_EQ((*again)["parkedMessages"][1]["uid"], 4);
    // The INBOX rows are now UIDs 1 and 3; neither parked message is stored.
    EXPECT_EQ(store.mailbox_uids(account.id, "INBOX").size(), 2u);
    cancel.send(true);
    run(task.join());
}
