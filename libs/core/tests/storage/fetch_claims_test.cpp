/*
 * Tests content-fetch claims. Each claim is a row in message_content_fetches naming a claim_owner
 * and a claimed_at time, and only one owner at a time may fetch a message's body. Claiming gives a
 * claim object; release deletes the row, and dropping an unreleased claim hands the delete to a
 * background task. A heartbeat refreshes claimed_at while its owner still holds the row, and a
 * claim left unrefreshed for fetch_claims::kTakeoverAge can be taken over. A final test forks a
 * second process on the same file to check that each message goes to exactly one owner.
 */
#include "store_fixture.hpp"

#include "storage/fetch_claims.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace pelso;
using namespace pelso::test;
using namespace std::chrono_literals;

namespace {

// Each test starts with one account and one message inserted with default fields.
class FetchClaims : public ::testing::Test, public StoreFixture {
protected:
    Uuid account = add_account();
    std::string message = insert(account, Msg{});

    // Gives the claim owner, or nothing when the message has no claim row.
    std::optional<std::string> owner_of(const std::string& id) {
        return text("SELECT claim_owner FROM message_content_fetches WHERE message_id = '" + id + "'");
    }
    // Backdates claimed_at in the store's own time format to simulate a claim that has not been
    // refreshed.
    void age_claim(const std::string& id, std::chrono::seconds age) {
        exec("UPDATE message_content_fetches SET claimed_at = '" + format_store_time(now_utc() - age) +
             "' WHERE message_id = '" + id + "'");
    }
    // Polls until `done` holds, for at most five seconds.
    template <class F>
    bool eventually(F done) {
        // 500 polls of 10 ms each make the five seconds; one last check follows the final sleep.
        for (int i = 0; i < 500; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }
};

// No claim row is created for a message that does not exist.
TEST_F(FetchClaims, AMessageWithoutARowCannotBeClaimed) {
    EXPECT_FALSE(store.acquire_message_content_fetch("no-such-message"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_content_fetches"), 0);
}

TEST_F(FetchClaims, ALiveClaimIsNotTakenAndReleaseFreesIt) {
    auto first = store.acquire_message_content_fetch(message);
    ASSERT_TRUE(first);
    EXPECT_EQ(owner_of(message), first->owner());
    EXPECT_FALSE(store.acquire_message_content_fetch(message));
    // At 89 seconds the claim is still live: a new acquire fails and the owner is unchanged.
    age_claim(message, 89s);
    EXPECT_FALSE(store.acquire_message_content_fetch(message));
    EXPECT_EQ(owner_of(message), first->owner());

    // release consumes the claim, hence the move; it deletes the row, and the next claim gets a
    // new owner.
    std::move(*first).release();
    EXPECT_FALSE(owner_of(message));
    auto second = store.acquire_message_content_fetch(message);
    ASSERT_TRUE(second);
    EXPECT_NE(second->owner(), first->owner());
}

TEST_F(FetchClaims, AClaimUnrefreshedFor90SecondsIsTakenOverAndTheFormerHolderReleasesNothing) {
    auto stale = store.acquire_message_content_fetch(message);
    ASSERT_TRUE(stale);
    // At kTakeoverAge the row passes to a new owner. After that, neither release nor destruction
    // of the stale claim touches the row, because its owner no longer matches.
    age_claim(message, fetch_claims::kTakeoverAge);
    auto fresh = store.acquire_message_content_fetch(message);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(owner_of(message), fresh->owner());

    std::move(*stale).release();
    EXPECT_EQ(owner_of(message), fresh->owner());
    stale.reset();
    EXPECT_EQ(owner_of(message), fresh->owner());
}

TEST_F(FetchClaims, TheHeartbeatRefreshesTheClaimOfItsOwnerOnly) {
    // The heartbeat runs every 20 ms, so a claim backdated 60 seconds should soon carry a later
    // claimed_at, compared here as text.
    auto claim = fetch_claims::acquire(store, message, 20ms);
    ASSERT_TRUE(claim);
    age_claim(message, 60s);
    const std::string old = *text("SELECT claimed_at FROM message_content_fetches");
    EXPECT_TRUE(eventually([&] { return text("SELECT claimed_at FROM message_content_fetches") > old; }));
    // Refreshed, so a takeover attempt now fails.
    EXPECT_FALSE(store.acquire_message_content_fetch(message));

    // Once another owner holds the row, the former heartbeat leaves it alone.
    exec("UPDATE message_content_fetches SET claim_owner = 'someone-else', claimed_at = '2000-01-01T00:00:00+00:00'");
    // 100 ms spans several heartbeat intervals; the foreign owner's time must stay as written.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(text("SELECT claimed_at FROM message_content_fetches"), "2000-01-01T00:00:00+00:00");
}

TEST_F(FetchClaims, ADroppedClaimIsDeletedInTheBackgroundAndAReleasedOneIssuesNoSecondDelete) {
    {
        auto dropped = store.acquire_message_content_fetch(message);
        ASSERT_TRUE(dropped);
    }
    // The dropped claim's row disappears without a release call, through the background delete.
    EXPECT_TRUE(eventually([&] { return !owner_of(message); }));

    auto released = store.acquire_message_content_fetch(message);
    ASSERT_TRUE(released);
    const std::string owner = released->owner();
    std::move(*released).release();
    EXPECT_FALSE(owner_of(message));
    // Put a row of the same owner back: a second delete on drop would remove it.
    exec("INSERT INTO message_content_fetches(message_id, claimed_at, claim_owner) VALUES ('" + message + "', '" +
         format_store_time(now_utc()) + "', '" + owner + "')");
    // Destroying a claim that was already released must not queue a delete, so the reinserted row
    // of the same owner survives.
    released.reset();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(owner_of(message), owner);
}

TEST_F(FetchClaims, DeletingTheMessageRemovesItsClaim) {
    auto claim = store.acquire_message_content_fetch(message);
    ASSERT_TRUE(claim);
    // The claim row goes with its message; releasing afterwards finds no row.
    exec("DELETE FROM messages");
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_content_fetches"), 0);
    std::move(*claim).release();
}

// Two processes race for the same bodies on one database file: each claim goes to exactly one of them.
TEST(FetchClaimsAcrossProcesses, EachClaimGoesToExactlyOneProcess) {
    // 300 messages give the two processes enough claims to interleave.
    TempDir dir("pelso-claims-race");
    const auto path = dir.path() / "pelso.db";
    constexpr int kMessages = 300;
    std::vector<std::string> ids;
    {
        Store store = Store::open(path);
        Uuid account = add_account_to(store);
        for (int uid = 1; uid <= kMessages; ++uid) {
            Msg m;
            m.uid = uid;
            ids.push_back(insert_message(store, account, m));
        }
    }  // the parent's connection is closed before the fork

    // The start pipe holds the child until the parent's store is open. The report pipe carries the
    // child's "id owner" lines.
    int start[2], report[2];
    ASSERT_EQ(pipe(start), 0);
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(start[1]);
        close(report[0]);
        int status = 0;
        try {
            Store store = Store::open(path);
            char go;
            // Exit codes: 3 if the start signal never arrives, 4 if a report write fails, 2 if
            // anything throws.
            if (read(start[0], &go, 1) != 1) _exit(3);
            std::string out;
            std::vector<MessageContentFetchClaim> held;
            for (const auto& id : ids) {
                if (auto claim = store.acquire_message_content_fetch(id)) {
                    out += id + " " + claim->owner() + "\n";
                    held.push_back(std::move(*claim));
                }
            }
            for (size_t written = 0; written < out.size();) {
                ssize_t n = write(report[1], out.data() + written, out.size() - written);
                if (n <= 0) _exit(4);
                written += static_cast<size_t>(n);
            }
            // Leave here, without destructors: dropping `held` would hand every claim to the background
            // deleter, which could remove some before the exit, and the parent checks they all stay.
            _exit(0);
        } catch (...) {
            status = 2;
        }
        _exit(status);
    }
    // Closing the parent's copy of the report write end lets the read below see end-of-file once
    // the child exits.
    close(start[0]);
    close(report[1]);

    Store store = Store::open(path);
    // Releases the child only after the parent's store is open, so both claim loops start
    // together.
    ASSERT_EQ(write(start[1], "g", 1), 1);
    std::map<std::string, std::string> winners;  // message id -> owner
    std::vector<MessageContentFetchClaim> held;
    for (const auto& id : ids) {
        if (auto claim = store.acquire_message_content_fetch(id)) {
            winners[id] = claim->owner();
            held.push_back(std::move(*claim));
        }
    }
    std::string reported;
    char buf[4096];
    // Reads until end-of-file, which comes when the child's write end closes at its exit.
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<size_t>(n));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const size_t parent_wins = winners.size();
    std::istringstream lines(reported);
    // A failed emplace means the parent already won that id, so both processes claimed it.
    for (std::string id, owner; lines >> id >> owner;)
        EXPECT_TRUE(winners.emplace(id, owner).second) << id << " was claimed by both processes";
    // The union must cover all 300 messages, so no message was left unclaimed.
    EXPECT_EQ(winners.size(), ids.size());
    RecordProperty("parent_wins", static_cast<int>(parent_wins));

    auto conn = store_pool(store).acquire();
    auto rows = conn->prepare("SELECT message_id, claim_owner FROM message_content_fetches");
    size_t stored = 0;
    while (rows.step()) {
        ++stored;
        EXPECT_EQ(winners[rows.get<std::string>("message_id")], rows.get<std::string>("claim_owner"));
    }
    // Every row must remain with its winner's owner. The child left through _exit, so its
    // unreleased claims were never handed to the background deleter.
    EXPECT_EQ(stored, ids.size());
}

}  // namespace
