// Which stored messages background hydration takes: recent uncached mail of the primary mailboxes (one
// copy per Message-ID, newest first), flagged mail without a current starred copy, and how the scan of
// recent candidates moves on past messages that wait out their retry delay.

#include "pelso/mail/realtime/hydration.hpp"
#include "storage/store_fixture.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace pelso;
using namespace pelso::mail::realtime;
using pelso::test::Msg;
using pelso::test::days_ago;

namespace {

struct Candidates : testing::Test {
    pelso::test::StoreFixture f;
    Account account;

    Candidates() { account.id = f.account; }

    std::string add(std::string mailbox, std::int64_t uid, int age_days, bool flagged = false,
                    std::optional<std::string> message_id = std::nullopt, std::int64_t minutes = 0) {
        Msg m;
        m.mailbox = std::move(mailbox);
        m.uid = uid;
        m.received_at = days_ago(age_days) + std::chrono::minutes(minutes);
        m.is_flagged = flagged;
        m.message_id = std::move(message_id);
        return f.insert(f.account, m);
    }
    void cache(const std::string& id) {
        f.exec("INSERT INTO message_content_cache(message_id, content_state, body_text, attachments_json, byte_size, "
               "last_accessed) VALUES (?, 'complete', 'b', '[]', 1, 1)",
               id);
    }
    static std::vector<std::string> ids(const std::vector<MailSummary>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    }
};

}  // namespace

TEST_F(Candidates, RecentUncachedMailOfThePrimaryMailboxesNewestFirstOneCopyEach) {
    const auto fresh = add("INBOX", 1, 1);
    const auto cached = add("INBOX", 2, 1);
    cache(cached);
    add("INBOX", 3, 40);  // older than the look-back
    add("Trash", 1, 1);   // not a primary mailbox
    const auto flagged = add("Archive", 1, 2, true);
    const auto sent = add("Sent", 1, 3);
    // Two uncached copies of one message: the newer counts.
    add("INBOX", 4, 5, false, "<dup@x>");
    const auto newer_copy = add("Archive", 2, 4, false, "<dup@x>");
    const auto other_account = f.add_account();
    f.insert(other_account, Msg{});

    const Timestamp cutoff = now_utc() - std::chrono::duration_cast<Timestamp::duration>(kWarmLookBack);
    auto page = f.store.recent_body_cache_candidates_page(f.account, cutoff, 100, 0);
    EXPECT_EQ(ids(page), (std::vector<std::string>{fresh, flagged, sent, newer_copy}));
    EXPECT_EQ(ids(f.store.recent_body_cache_candidates_page(f.account, cutoff, 2, 1)),
              (std::vector<std::string>{flagged, sent}));

    // A flagged message counts until its starred copy exists; then it is neither recent nor starred.
    EXPECT_EQ(ids(f.store.uncached_starred_messages(f.account, 25)), (std::vector<std::string>{flagged}));
    ASSERT_TRUE(f.store.cache_starred_message_content(flagged, CachedMessageContent{"body", std::nullopt, std::nullopt, {}}));
    EXPECT_TRUE(f.store.uncached_starred_messages(f.account, 25).empty());
    EXPECT_EQ(ids(f.store.recent_body_cache_candidates_page(f.account, cutoff, 100, 0)),
              (std::vector<std::string>{fresh, sent, newer_copy}));
}

TEST_F(Candidates, StarredMailOfAnyAgeAndMailboxNewestFirstUpToTheBatch) {
    const auto old_sent = add("Sent", 1, 400, true);
    const auto trash = add("Trash", 1, 2, true);
    add("INBOX", 1, 1, false);
    const auto inbox = add("INBOX", 2, 1, true);
    EXPECT_EQ(ids(f.store.uncached_starred_messages(f.account, 25)), (std::vector<std::string>{inbox, trash, old_sent}));
    EXPECT_EQ(ids(f.store.uncached_starred_messages(f.account, 2)), (std::vector<std::string>{inbox, trash}));
}

TEST_F(Candidates, TheRecentScanMovesPastHeldBackMessagesAndStartsOverAtTheEnd) {
    // 350 candidates, newest first by their minute.
    std::vector<std::string> rows;
    for (int i = 0; i < 350; ++i) rows.push_back(add("INBOX", i + 1, 1, false, std::nullopt, 350 - i));
    HydrationWorkerState state;
    const auto later = std::chrono::steady_clock::now() + 1h;
    for (int i = 0; i < 300; ++i) state.retry_after[rows[static_cast<std::size_t>(i)]] = later;
    state.retry_after["long expired"] = std::chrono::steady_clock::now() - 1s;
    async::WatchSender<bool> cancel(false);
    const Timestamp cutoff = now_utc() - std::chrono::duration_cast<Timestamp::duration>(kWarmLookBack);

    // Three full pages, every row held back: nothing, and the next scan starts 300 further.
    EXPECT_TRUE(load_recent_warm_candidates(f.store, account, state, cancel.subscribe(), cutoff).empty());
    EXPECT_EQ(state.warm_offset, 300u);
    EXPECT_FALSE(state.retry_after.count("long expired"));
    EXPECT_EQ(state.retry_after.size(), 300u);

    // The last 50, then the end: the next scan starts from the newest again.
    auto tail = load_recent_warm_candidates(f.store, account, state, cancel.subscribe(), cutoff);
    ASSERT_EQ(tail.size(), 50u);
    EXPECT_EQ(tail.front().id, rows[300]);
    EXPECT_EQ(state.warm_offset, 0u);

    // Once the delays are gone a full list of 100 is taken and the scan stays at the start.
    state.retry_after.clear();
    auto full = load_recent_warm_candidates(f.store, account, state, cancel.subscribe(), cutoff);
    ASSERT_EQ(full.size(), 100u);
    EXPECT_EQ(full.front().id, rows[0]);
    EXPECT_EQ(state.warm_offset, 0u);

    // A stopped worker reads nothing and leaves the offset.
    state.warm_offset = 200;
    cancel.send(true);
    EXPECT_TRUE(load_recent_warm_candidates(f.store, account, state, cancel.subscribe(), cutoff).empty());
    EXPECT_EQ(state.warm_offset, 200u);
}
