/*
 * Tests the store's per-mailbox sync bookkeeping. This covers the catalog state (UIDVALIDITY,
 * UIDNEXT, HIGHESTMODSEQ, remote total) keyed by account and mailbox, the header sync state whose
 * highest_uid only grows, and the batch upserts that store fetched headers. Each test builds a
 * StoreFixture, writes through store methods, and checks the results with the store's read methods
 * or with the fixture's SQL helpers. Several tests check that batches are validated before
 * anything is written and roll back as a whole. The last test shows that batch upserts wait for
 * another connection's write lock.
 */
#include "store_fixture.hpp"
#include "pelso/provider/provider.hpp"
#include "support/error_of.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace pelso;
using namespace pelso::test;
using pelso::test::error_of;
using ::testing::HasSubstr;

namespace {

// Keeps uids in the order the store returned them, so comparisons also check order.
std::vector<std::int64_t> uids_of(const std::vector<MailSummary>& messages) {
    std::vector<std::int64_t> out;
    for (const auto& m : messages) out.push_back(m.uid);
    return out;
}

}  // namespace

TEST(CatalogState, SavedStateKeepsUidNextAndModseqOnlyWithinOneUidValidity) {
    StoreFixture f;
    // No catalog state exists before the first save.
    EXPECT_FALSE(f.store.mailbox_catalog_state(f.account, "INBOX"));

    // Saves state for mailbox INBOX with remote name INBOX, UIDVALIDITY 7 and remote total 120,
    // not historically complete, as the assertions below confirm.
    f.store.save_mailbox_catalog_state(f.account, "INBOX", "INBOX", 7, 120, false);
    auto s = f.store.mailbox_catalog_state(f.account, "INBOX");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->account_id, f.account_text);
    EXPECT_EQ(s->remote_name, "INBOX");
    EXPECT_EQ(s->uid_validity, 7);
    EXPECT_EQ(s->remote_total, 120);
    EXPECT_FALSE(s->historical_complete);
    // A save does not set UIDNEXT or HIGHESTMODSEQ, so a first save leaves both absent.
    EXPECT_FALSE(s->uid_next);
    EXPECT_FALSE(s->highest_modseq);

    // A flag delta advanced the state; a save under the same UIDVALIDITY keeps what it recorded.
    f.exec("UPDATE mailbox_catalog_state SET uid_next = 130, highest_modseq = '18446744073709551615'");
    // Same UIDVALIDITY of 7: the total and completeness are replaced, while UIDNEXT and the modseq
    // text are kept.
    f.store.save_mailbox_catalog_state(f.account, "INBOX", "INBOX", 7, 125, true);
    s = f.store.mailbox_catalog_state(f.account, "INBOX");
    EXPECT_EQ(s->uid_next, 130);
    // The modseq is held as text, so the twenty-digit value comes back as the same string.
    EXPECT_EQ(s->highest_modseq, "18446744073709551615");
    EXPECT_EQ(s->remote_total, 125);
    EXPECT_TRUE(s->historical_complete);

    // A new UIDVALIDITY is a new UID space: the old UIDNEXT and HIGHESTMODSEQ do not describe it.
    f.store.save_mailbox_catalog_state(f.account, "INBOX", "INBOX", 8, 3, false);
    s = f.store.mailbox_catalog_state(f.account, "INBOX");
    EXPECT_EQ(s->uid_validity, 8);
    // Cleared because the UIDVALIDITY changed from 7 to 8.
    EXPECT_FALSE(s->uid_next);
    EXPECT_FALSE(s->highest_modseq);

    f.remove_account(f.account);
    // Once the account is removed, saving throws, and the message mentions the removal.
    EXPECT_THAT(error_of([&] { f.store.save_mailbox_catalog_state(f.account, "Sent", "Sent", 1, 0, false); }),
                HasSubstr("account was removed"));
}

TEST(CatalogState, StatesForRemoteMatchIgnoringAsciiCaseInFixedOrder) {
    StoreFixture f;
    // In one account, five local mailboxes all map to remote "Shared/Box". The mailbox "Other" and
    // the second account's row must not appear in the result.
    for (const char* mailbox : {"Trash::Papierkorb", "Spam", "Archive", "INBOX", "Alpha"})
        f.store.save_mailbox_catalog_state(f.account, mailbox, "Shared/Box", 1, 0, false);
    f.store.save_mailbox_catalog_state(f.account, "Other", "Other", 1, 0, false);
    auto other = Uuid::new_v4();
    f.add_account(other);
    f.store.save_mailbox_catalog_state(other, "INBOX", "shared/box", 1, 0, false);

    std::vector<std::string> order;
    // Queried with different letter case from both stored spellings.
    for (const auto& s : f.store.mailbox_catalog_states_for_remote(f.account, "SHARED/box")) order.push_back(s.mailbox);
    // INBOX, Archive and Spam come ahead of the other two regardless of the order they were saved
    // in.
    EXPECT_EQ(order, (std::vector<std::string>{"INBOX", "Archive", "Spam", "Alpha", "Trash::Papierkorb"}));
}

TEST(CatalogState, AccountWithCatalogStatesAnswersEachMailboxInTheAskedOrder) {
    StoreFixture f;
    AccountDraft draft;
    draft.email = "someone@example.com";
    // Builds a real account from a draft through provider detection, separate from the fixture's
    // own account.
    const Account account = std::move(draft).into_account(provider::detect("someone@example.com"));
    f.store.save_account(account);
    f.store.save_mailbox_catalog_state(account.id, "INBOX", "INBOX", 7, 0, false);
    f.store.save_mailbox_catalog_state(account.id, "Archive", "Archives", 9, 0, false);
    // This Spam state belongs to the fixture's account, not to the queried one.
    f.store.save_mailbox_catalog_state(f.account, "Spam", "Junk", 3, 0, false);

    // The result's mailboxes line up with the requested names by position, with an empty entry
    // where no row exists.
    auto rows = f.store.account_with_catalog_states(account.id, {"Archive", "Spam", "INBOX"});
    ASSERT_TRUE(rows.account);
    EXPECT_EQ(rows.account->email, "someone@example.com");
    ASSERT_EQ(rows.mailboxes.size(), 3u);
    ASSERT_TRUE(rows.mailboxes[0]);
    EXPECT_EQ(rows.mailboxes[0]->remote_name, "Archives");
    EXPECT_EQ(rows.mailboxes[0]->uid_validity, 9);
    EXPECT_FALSE(rows.mailboxes[1]) << "another account's row is not this account's";
    ASSERT_TRUE(rows.mailboxes[2]);
    EXPECT_EQ(rows.mailboxes[2]->uid_validity, 7);

    // For an unknown account, the account is empty but the mailbox list still has one entry per
    // requested name.
    auto missing = f.store.account_with_catalog_states(Uuid::new_v4(), {"INBOX"});
    EXPECT_FALSE(missing.account);
    ASSERT_EQ(missing.mailboxes.size(), 1u);
    EXPECT_FALSE(missing.mailboxes[0]);
}

TEST(CatalogState, MailboxUidsLeaveOutValuesThatAreNoUid) {
    StoreFixture f;
    // Of these four uids, only 0 and 4294967295 fit in uint32 and come back; -1 and 4294967296 are
    // left out.
    for (std::int64_t uid : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{4294967295}, std::int64_t{4294967296}}) {
        auto m = f.record("INBOX", 1);
        m.uid = uid;
        // Distinct ids keep the four records from colliding with one another.
        m.id = "id" + std::to_string(uid);
        f.persist(m);
    }
    // A row in another mailbox must not appear in INBOX's set.
    f.persist(f.record("Archive", 5));
    EXPECT_EQ(f.store.mailbox_uids(f.account, "INBOX"), (std::set<std::uint32_t>{0, 4294967295u}));
}

TEST(CatalogState, SavedHeadersReportNewUnreadInboxArrivals) {
    StoreFixture f;
    auto unread = [&](std::uint32_t uid) { return f.record("INBOX", uid); };
    auto read = [&](std::uint32_t uid) {
        auto m = f.record("INBOX", uid);
        m.is_read = true;
        return m;
    };
    // The first save only creates the header state.
    EXPECT_TRUE(f.store.save_synced_messages_through(f.account, "INBOX", {unread(1), unread(2), unread(3)}, 3).empty());
    EXPECT_EQ(f.count("SELECT highest_uid FROM mailbox_sync_state WHERE mailbox = 'INBOX'"), 3);

    // uid 3 was already seen. uid 4 is new and unread, so it is announced. uid 5 is new but read,
    // so it is stored but not announced. That makes 5 rows in total.
    auto arrivals = f.store.save_synced_messages_through(f.account, "INBOX", {unread(3), unread(4), read(5)}, 5);
    EXPECT_EQ(uids_of(arrivals), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE mailbox = 'INBOX'"), 5);

    // A message moved away here keeps its tombstone: it is neither stored nor announced.
    f.tombstone("INBOX", 6);
    // uid 6 is skipped because of its tombstone; uid 7 is new and unread, so it is announced.
    arrivals = f.store.save_synced_messages_through(f.account, "INBOX", {unread(6), unread(7)}, 7);
    EXPECT_EQ(uids_of(arrivals), (std::vector<std::int64_t>{7}));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE uid = 6"), 0);

    // Only the mailbox named exactly INBOX announces arrivals.
    for (const char* mailbox : {"Inbox", "Sent"}) {
        // An empty first save creates the sync state, so the next save is not treated as a first
        // save. "Inbox" differs from INBOX only in case and still announces nothing.
        f.store.save_synced_messages_through(f.account, mailbox, {}, std::nullopt);
        auto m = f.record(mailbox, 50);
        EXPECT_TRUE(f.store.save_synced_messages_through(f.account, mailbox, {m}, 50).empty()) << mailbox;
    }
}

TEST(CatalogState, SavedThroughUidOnlyGrows) {
    StoreFixture f;
    struct Step {
        const char* mailbox;
        std::optional<std::uint32_t> given;
        std::optional<std::int64_t> stored;
    } steps[] = {
        {"A", std::nullopt, std::nullopt},  // first save, absent: NULL
        {"A", std::nullopt, 0},             // absent over NULL: 0
        {"B", 150, 150},
        {"B", 120, 150},                    // never decreases
        {"B", 151, 151},
    };
    for (const auto& s : steps) {
        // An empty batch changes only the sync state.
        f.store.save_synced_messages_through(f.account, s.mailbox, {}, s.given);
        auto lease = store_pool(f.store).acquire();
        auto st = lease->prepare_uncached("SELECT highest_uid FROM mailbox_sync_state WHERE account_id = ? AND mailbox = ?");
        st.bind_all(f.account_text, s.mailbox);
        // A state row exists after every save, including the first one with no uid.
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get<std::optional<std::int64_t>>(0), s.stored) << s.mailbox;
    }
}

TEST(CatalogState, SavedHeadersAreCheckedBeforeAnythingIsWritten) {
    StoreFixture f;
    auto other = Uuid::new_v4();
    f.add_account(other);
    // An Archive record sent under the INBOX request does not match. foreign belongs to the other
    // account.
    auto mismatched = f.record("Archive", 1);
    auto foreign = f.record_for(other, "INBOX", 1);
    // The first batch starts with a valid record, so the whole batch must be checked before any
    // row is written.
    for (const auto& batch : {std::vector<MailSummary>{f.record("INBOX", 2), mismatched},
                              std::vector<MailSummary>{foreign}}) {
        EXPECT_EQ(error_of([&] { f.store.save_synced_messages_through(f.account, "INBOX", batch, 2); }),
                  "sync batch message does not match the requested account or mailbox");
    }
    // Neither failed batch left a sync state row or a message row.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM mailbox_sync_state"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages"), 0);

    auto missing = Uuid::new_v4();
    // An unknown account and a removed account each fail with their own exact message, and still
    // no state is written.
    EXPECT_EQ(error_of([&] { f.store.save_synced_messages_through(missing, "INBOX", {}, 1); }),
              "account does not exist");
    f.remove_account(other);
    EXPECT_EQ(error_of([&] { f.store.save_synced_messages_through(other, "INBOX", {}, 1); }), "account was removed");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM mailbox_sync_state"), 0);
}

TEST(CatalogState, SavedHeadersAreThreaded) {
    StoreFixture f;
    auto root = f.record("INBOX", 1);
    root.message_id = "<Root@x>";
    auto reply = f.record("INBOX", 2);
    reply.message_id = "<reply@x>";
    // The ids differ in case but still join one thread. The thread id is the root id without
    // brackets and in lower case, so <Root@x> becomes root@x.
    reply.in_reply_to = "<root@X>";
    f.store.save_synced_messages_through(f.account, "INBOX", {root, reply}, 2);
    EXPECT_EQ(f.count("SELECT COUNT(DISTINCT thread_id) FROM messages"), 1);
    EXPECT_EQ(f.text("SELECT thread_id FROM messages WHERE uid = 2"), "root@x");
}

TEST(CatalogState, RefreshedRecordsKeepFlagsChangedLocallyDuringTheFetch) {
    StoreFixture f;
    for (std::uint32_t uid : {1u, 2u, 3u}) f.persist(f.record("INBOX", uid));
    // uid 99 has no row, so only three expectations come back.
    auto captured = f.store.capture_recent_catalogue_expected_flags(f.account, "INBOX", {1, 2, 3, 99});
    EXPECT_EQ(captured.size(), 3u);
    // An empty uid list captures nothing.
    EXPECT_TRUE(f.store.capture_recent_catalogue_expected_flags(f.account, "INBOX", {}).empty());
    // The user reads message 2 while the server is asked.
    f.exec("UPDATE messages SET is_read = 1 WHERE uid = 2");
    // Message 3 existed but was not captured; message 4 is new.
    std::erase_if(captured, [](const ExpectedMessageFlags& e) { return e.uid == 3; });
    f.exec("UPDATE messages SET is_flagged = 1 WHERE uid = 3");

    std::vector<MailSummary> refreshed;
    // The server's versions of all four messages: unread, flagged and with a new subject.
    for (std::uint32_t uid : {1u, 2u, 3u, 4u}) {
        auto m = f.record("INBOX", uid);
        m.is_read = false;
        m.is_flagged = true;
        m.subject = "refreshed";
        refreshed.push_back(m);
    }
    // uid 3's server record is unflagged, but the stored flag of 1 wins because uid 3 was not
    // captured.
    refreshed[2].is_flagged = false;
    // Where a stored row still matches its captured flags, it takes the server's flags. Where it
    // differs, it keeps the local flags. Where it was not captured, it keeps its stored flags.
    f.store.upsert_recent_catalog_messages(refreshed, captured);
    // Joins is_read and is_flagged as digits, so "01" means unread and flagged, and "10" means
    // read and unflagged.
    auto flags = [&](int uid) { return f.text("SELECT is_read || is_flagged FROM messages WHERE uid = ?", uid); };
    EXPECT_EQ(flags(1), "01");  // unchanged locally: the server's flags
    EXPECT_EQ(flags(2), "10");  // read locally: kept
    EXPECT_EQ(flags(3), "01");  // not captured: stored flags kept
    EXPECT_EQ(flags(4), "01");  // new row: the record's flags
    // Fields other than flags are refreshed on all four rows.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE subject = 'refreshed'"), 4);
}

TEST(CatalogState, CatalogBatchesRollBackWhole) {
    StoreFixture f;
    f.tombstone("INBOX", 2);
    // uid 2 is skipped because of its tombstone, while uids 1 and 3 are stored, giving 2 rows.
    f.store.upsert_catalog_messages({f.record("INBOX", 1), f.record("INBOX", 2), f.record("Archive", 3)});
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages"), 2);

    auto other = Uuid::new_v4();
    f.add_account(other);
    f.remove_account(other);
    EXPECT_THAT(error_of([&] {
                    // One record of this batch belongs to a removed account, so the whole batch
                    // fails.
                    f.store.upsert_catalog_messages({f.record("INBOX", 10), f.record_for(other, "INBOX", 11)});
                }),
                HasSubstr("account was removed"));
    // The valid record in the failed batch was rolled back too.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE uid = 10"), 0);
}

// The batch upsert reads (tombstones) before it writes. Begun as a deferred transaction, its read
// snapshot would predate another process's commit and its first write would fail at once with
// "database is locked"; taking the write lock first makes it wait for that commit instead.
TEST(CatalogState, BatchUpsertWaitsForAnotherWriterInsteadOfFailing) {
    StoreFixture f;
    f.persist(f.record("INBOX", 1));
    // A second connection to the same file takes the write lock with BEGIN IMMEDIATE and holds it.
    db::Connection other(f.db_path().string(), {});
    other.exec("BEGIN IMMEDIATE");
    other.exec("UPDATE messages SET subject = 'from the other process' WHERE uid = 1");

    // The upsert runs on another thread and must block until the commit below.
    auto upsert = std::async(std::launch::async, [&] {
        f.store.upsert_catalog_messages({f.record("INBOX", 2), f.record("INBOX", 3)});
    });
    // Gives the upsert time to start and reach the held lock before the commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
    // get() rethrows any exception that the upsert threw.
    EXPECT_NO_THROW(upsert.get());
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages"), 3);

    // Repeats the check for the recent-messages upsert, with no captured flags.
    other.exec("BEGIN IMMEDIATE");
    other.exec("UPDATE messages SET subject = 'again' WHERE uid = 1");
    std::vector<ExpectedMessageFlags> none;
    auto refresh = std::async(std::launch::async, [&] {
        f.store.upsert_recent_catalog_messages({f.record("INBOX", 4)}, none);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
    EXPECT_NO_THROW(refresh.get());
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages"), 4);
}
