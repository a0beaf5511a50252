/*
 * Tests how the store keeps accounts and mail rebuild jobs in its database. `save_account` upserts
 * an account's JSON into the accounts table. The created_at column keeps the first save's value
 * and orders the listing. One row that cannot be parsed fails both the listing and that account's
 * lookup. Tombstoned ids refuse writes, both in the store and in the schema itself. Emails must be
 * unique as exact text. Saves made inside a caller's transaction vanish if it is not committed. A
 * save waits for another process's write lock. Rebuild jobs are kept one per account, ordered by
 * save time, and their counts must fit a signed 64-bit column.
 */
#include "pelso/storage/store.hpp"

#include "support/temp_dir.hpp"
#include "storage/store_internal.hpp"
#include "support/error_of.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

using namespace pelso;
using namespace std::chrono;
using pelso::test::error_of;
using ::testing::HasSubstr;

namespace {

class AccountStore : public ::testing::Test {
protected:
    Account make_account(const std::string& email, Timestamp created_at) {
        AccountDraft draft;
        draft.email = email;
        draft.display_name = "Someone";
        // The provider is derived from the email, and created_at is then overridden so tests
        // control ordering.
        auto account = std::move(draft).into_account(provider::detect(email));
        account.created_at = created_at;
        return account;
    }

    // Fixed base time plus a number of seconds; at(1) is stored as the created_at text the first
    // test expects.
    Timestamp at(int second) { return sys_days{year{2024} / 5 / 1} + seconds{second}; }

    // Dereferences the optional result, so the query must return a row.
    std::int64_t count(const std::string& sql) { return *store_pool(store_).acquire()->query_int64(sql); }
    void exec(const std::string& sql) { store_pool(store_).acquire()->exec(sql); }

    void tombstone(const Uuid& id) {
        // Writes the tombstone row directly, without going through any store call.
        exec("INSERT INTO deleted_account_tombstones(account_id, deleted_at) VALUES ('" + id.to_string() +
             "', '2024-05-02T00:00:00+00:00')");
    }

    // Declared before store_ so the directory exists when the store opens it, and is removed only
    // after the store is destroyed.
    test::TempDir dir_{"pelso-accounts"};
    Store store_ = Store::open(dir_ / "pelso.db");
};

}  // namespace

TEST_F(AccountStore, SavingAgainReplacesTheJsonButKeepsTheCreatedAtColumn) {
    auto a = make_account("ann@example.org", at(1));
    store_.save_account(a);
    a.account_name = "Work";
    a.created_at = at(100);
    // The second save changes the name and moves created_at to at(100).
    store_.save_account(a);

    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 1);
    {
        auto conn = store_pool(store_).acquire();
        // The column still holds at(1), while the JSON below carries at(100). The upsert rewrites
        // data but not created_at.
        EXPECT_EQ(conn->query_text("SELECT created_at FROM accounts"), "2024-05-01T00:00:01+00:00");
        auto stored = deserialize_account(*conn->query_text("SELECT data FROM accounts"));
        EXPECT_EQ(stored.account_name, "Work");
        EXPECT_EQ(stored.created_at, at(100));
    }
    EXPECT_EQ(store_.account(a.id), a);
}

TEST_F(AccountStore, AccountsComeInOrderOfTheirFirstCreatedAt) {
    auto first = make_account("a@example.org", at(1));
    auto second = make_account("b@example.org", at(2));
    auto third = make_account("c@example.org", at(3));
    // Saved out of order so the listing cannot simply follow insertion order.
    for (const auto* a : {&third, &first, &second}) store_.save_account(*a);
    // Moving the first account's time past the others in memory does not move its row.
    first.created_at = at(50);
    store_.save_account(first);

    auto listed = store_.accounts();
    ASSERT_EQ(listed.size(), 3u);
    // First stays first because ordering uses the column, yet it compares equal to the in-memory
    // account with at(50), since the returned value comes from the JSON.
    EXPECT_EQ(listed[0], first);
    EXPECT_EQ(listed[1], second);
    EXPECT_EQ(listed[2], third);
}

TEST_F(AccountStore, OneUnreadableRowFailsTheWholeListAndItsOwnLookup) {
    auto first = make_account("a@example.org", at(1));
    auto middle = make_account("b@example.org", at(2));
    auto last = make_account("c@example.org", at(3));
    for (const auto* a : {&first, &middle, &last}) store_.save_account(*a);
    // Corrupts only the middle row's JSON, leaving the other two rows parseable.
    exec("UPDATE accounts SET data = '{not json' WHERE id = '" + middle.id.to_string() + "'");

    auto listing = error_of([&] { store_.accounts(); });
    EXPECT_EQ(listing.rfind("invalid stored account: ", 0), 0u) << listing;
    // The lookup of the broken row fails with the same text as the listing, while the healthy
    // first row still reads.
    EXPECT_EQ(error_of([&] { store_.account(middle.id); }), listing);
    EXPECT_EQ(store_.account(first.id), first);
    // The failed reads do not repair or delete the broken row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE data = '{not json'"), 1);
}

TEST_F(AccountStore, AnUnknownIdIsNoneNotAnError) { EXPECT_EQ(store_.account(Uuid::new_v4()), std::nullopt); }

TEST_F(AccountStore, ARemovedAccountCanNeverBeWrittenAgain) {
    auto live = make_account("live@example.org", at(1));
    store_.save_account(live);
    auto renamed = live;
    renamed.account_name = "after removal";
    tombstone(live.id);
    // This account was never saved; its tombstone alone must block its first write.
    auto fresh = make_account("fresh@example.org", at(2));
    tombstone(fresh.id);

    EXPECT_EQ(error_of([&] { store_.save_account(renamed); }), "account was removed");
    EXPECT_EQ(error_of([&] { store_.save_account(fresh); }), "account was removed");
    // The refusal is classed as not_found, not as a constraint failure.
    EXPECT_EQ(pelso::test::thrown_error([&] { store_.save_account(fresh); })->kind(), ErrorKind::not_found);
    // The row written before the tombstone is still readable, unchanged by the refused rename.
    EXPECT_EQ(store_.account(live.id), live);
    EXPECT_EQ(store_.account(fresh.id), std::nullopt);
    // The schema repeats the refusal for a writer that skips the check.
    EXPECT_THAT(error_of([&] {
                    exec("UPDATE accounts SET email = 'x@example.org' WHERE id = '" + live.id.to_string() + "'");
                }),
                HasSubstr("account was removed"));
}

TEST_F(AccountStore, EmailsAreUniqueAsExactText) {
    auto a = make_account("ann@example.org", at(1));
    store_.save_account(a);
    auto same = make_account("ann@example.org", at(2));
    // A second account with the same email fails on the unique index, and neither row changes.
    EXPECT_THAT(error_of([&] { store_.save_account(same); }), HasSubstr("UNIQUE constraint failed: accounts.email"));
    EXPECT_EQ(store_.account(a.id), a);
    EXPECT_EQ(store_.account(same.id), std::nullopt);

    // Only the letter case differs, and it is accepted as a separate account, so uniqueness is not
    // case-folded.
    auto other_case = make_account("Ann@Example.org", at(3));
    store_.save_account(other_case);
    EXPECT_EQ(store_.accounts().size(), 2u);
}

TEST_F(AccountStore, TheCallersTransactionDecidesWhetherWritesSurvive) {
    auto a = make_account("ann@example.org", at(1));
    {
        auto conn = store_pool(store_).acquire();
        // An immediate transaction owned by the caller; both in-transaction saves join it instead
        // of committing on their own.
        db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
        Store::save_account_in_transaction(tx, a);
        Store::save_mail_rebuild_job_in_transaction(tx, MailRebuildJob{a.id, "queued", 0, std::nullopt, true});
        // dropped without commit
    }
    // Destroying the uncommitted transaction rolled back the account and the job together.
    EXPECT_EQ(store_.accounts().size(), 0u);
    EXPECT_EQ(store_.mail_rebuild_jobs().size(), 0u);
}

TEST_F(AccountStore, SavingWaitsForAWriterInAnotherProcessInsteadOfFailing) {
    // Another connection holds the write lock and commits while the save is waiting; a deferred
    // read-then-write transaction would fail then with "database is locked".
    db::Connection other((dir_ / "pelso.db").string(), db::Connection::Options{});
    // Takes the database write lock up front, as another process would.
    other.exec("BEGIN IMMEDIATE");
    other.exec("INSERT INTO app_meta(key, value) VALUES ('writer', 'other process')");
    std::thread committer([&] {
        std::this_thread::sleep_for(milliseconds(300));
        other.exec("COMMIT");
    });
    auto a = make_account("ann@example.org", at(1));
    // `error_of` returns an empty string when the call does not throw, so the save must block
    // until the commit 300ms later and then succeed.
    auto outcome = error_of([&] { store_.save_account(a); });
    committer.join();
    EXPECT_EQ(outcome, "") << "the save failed instead of waiting for the other writer";
    EXPECT_EQ(store_.account(a.id), a);
}

TEST_F(AccountStore, RebuildJobsAreReplacedPerAccountAndListedBySaveTime) {
    auto a = make_account("a@example.org", at(1));
    auto b = make_account("b@example.org", at(2));
    store_.save_account(a);
    store_.save_account(b);
    MailRebuildJob first{a.id, "syncing", 5, 10, false};
    MailRebuildJob other{b.id, "resetting", 0, std::nullopt, true};
    MailRebuildJob again{a.id, "indexing", 7, std::nullopt, true};
    store_.save_mail_rebuild_job(first);
    // The short sleeps give each save a distinct save time, so the expected order does not depend
    // on ties.
    std::this_thread::sleep_for(milliseconds(2));
    store_.save_mail_rebuild_job(other);
    std::this_thread::sleep_for(milliseconds(2));
    store_.save_mail_rebuild_job(again);

    // Saving for account a again replaced its first job and moved it after b's, because ordering
    // follows the latest save.
    EXPECT_EQ(store_.mail_rebuild_jobs(), (std::vector<MailRebuildJob>{other, again}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM mail_rebuild_jobs WHERE total IS NULL"), 2);

    store_.delete_mail_rebuild_job(b.id);
    // Deleting twice, or deleting an id with no job, is expected not to throw.
    store_.delete_mail_rebuild_job(b.id);
    store_.delete_mail_rebuild_job(Uuid::new_v4());
    EXPECT_EQ(store_.mail_rebuild_jobs(), (std::vector<MailRebuildJob>{again}));
}

TEST_F(AccountStore, RebuildJobCountsMustFitTheColumn) {
    auto a = make_account("a@example.org", at(1));
    store_.save_account(a);
    // The largest signed 64-bit value, held as unsigned; it is the largest count that round-trips.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    store_.save_mail_rebuild_job(MailRebuildJob{a.id, "ok", max, max, false});
    EXPECT_EQ(store_.mail_rebuild_jobs().front().completed, max);

    const char* const too_big = "out of range integral type conversion attempted";
    // One past that limit fails for either count, and the failed saves leave the earlier "ok" row
    // untouched.
    EXPECT_EQ(error_of([&] { store_.save_mail_rebuild_job(MailRebuildJob{a.id, "x", max + 1, 1, false}); }), too_big);
    EXPECT_EQ(error_of([&] { store_.save_mail_rebuild_job(MailRebuildJob{a.id, "x", 1, max + 1, false}); }), too_big);
    EXPECT_EQ(store_.mail_rebuild_jobs().front().phase, "ok");
}

TEST_F(AccountStore, UnreadableRebuildJobRowsFailTheWholeList) {
    auto a = make_account("a@example.org", at(1));
    store_.save_account(a);
    store_.save_mail_rebuild_job(MailRebuildJob{a.id, "ok", 1, 2, false});
    const std::string id = a.id.to_string();
    struct Case {
        std::string update;
        const char* error;
    } cases[] = {
        {"UPDATE mail_rebuild_jobs SET completed = -1", "out of range integral type conversion attempted"},
        {"UPDATE mail_rebuild_jobs SET total = -5", "out of range integral type conversion attempted"},
        {"UPDATE mail_rebuild_jobs SET account_id = 'not-a-uuid'", "invalid account id in mail rebuild job"},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM mail_rebuild_jobs");
        store_.save_mail_rebuild_job(MailRebuildJob{a.id, "ok", 1, 2, false});
        exec(c.update);
        // Negative counts cannot become unsigned counts and a malformed id cannot be parsed, so
        // each damaged row fails the whole listing.
        EXPECT_THAT(error_of([&] { store_.mail_rebuild_jobs(); }), HasSubstr(c.error)) << c.update;
    }
    // Any standard text form of the id is read.
    exec("DELETE FROM mail_rebuild_jobs");
    store_.save_mail_rebuild_job(MailRebuildJob{a.id, "ok", 1, 2, false});
    // Uppercasing the stored id still reads back as the same id.
    exec("UPDATE mail_rebuild_jobs SET account_id = upper(account_id)");
    EXPECT_EQ(store_.mail_rebuild_jobs().front().account_id, a.id);
}

TEST_F(AccountStore, ARemovedAccountGetsNoRebuildJob) {
    auto a = make_account("a@example.org", at(1));
    store_.save_account(a);
    tombstone(a.id);
    EXPECT_THAT(error_of([&] { store_.save_mail_rebuild_job(MailRebuildJob{a.id, "x", 0, std::nullopt, false}); }),
                HasSubstr("account was removed"));
    // The refused job left no row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mail_rebuild_jobs"), 0);
}
