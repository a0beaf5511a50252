/*
 * Tests how Store::open upgrades older layouts loaded from SQL fixtures, and how it behaves at
 * later starts. Upgraded stores are compared with a new database object by object and for their
 * app_meta markers. Row data is checked after each backfill: threads, catalogue bodies, sent
 * correspondents, sync state, orphan tombstones and stale fetch claims. Other tests check that a
 * second start changes nothing, that dropped objects and older index forms are rebuilt, and that
 * row-dependent steps rerun when they have work. The last group checks that a failing step reports
 * its context and statement and rolls back whole.
 */
#include "pelso/storage/store.hpp"
#include "pelso/support/time.hpp"

#include "schema_support.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "storage/store_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using namespace pelso;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace {

// Account ids as stored in the SQL fixtures; the queries below compare their output with them.
constexpr const char* kEarlyAccount = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOrphan = "99999999-9999-4999-8999-999999999999";
constexpr const char* kPreCatalogAccount = "22222222-2222-4222-8222-222222222222";

// Only names are compared, so a column appended by an upgrade in another position still matches a
// new database.
std::set<std::string> column_set(db::Connection& c, const std::string& table) {
    std::set<std::string> out;
    for (const auto& col : test::table_columns(c, table)) out.insert(col.name);
    return out;
}

// A NULL value becomes the text "NULL", so results can be matched as plain strings.
std::vector<std::string> strings(db::Connection& c, const std::string& sql) {
    std::vector<std::string> out;
    auto st = c.prepare_uncached(sql);
    while (st.step()) out.push_back(st.is_null(0) ? "NULL" : st.get_text(0));
    return out;
}

// open_fixture loads fixture SQL into db_path and then opens a Store, which performs the upgrade
// being tested.
class Upgrade : public ::testing::Test {
protected:
    Store open_fixture(const std::string& fixture) {
        test::load_sql_fixture(db_path, fixture);
        return Store::open(db_path);
    }

    test::TempDir dir;
    fs::path db_path = dir / "pelso.db";
};

}  // namespace

TEST_F(Upgrade, AnEarlyDatabaseGainsEveryColumnIndexAndMarker) {
    auto store = open_fixture("early_layout.sql");
    test::TempDir fresh_dir;
    auto fresh = Store::open(fresh_dir / "pelso.db");
    auto lease = store_pool(store).acquire();
    auto fresh_lease = store_pool(fresh).acquire();
    db::Connection& c = *lease;

    // Same tables, columns (added ones appended), indexes and triggers as a new database.
    EXPECT_EQ(test::object_names(c, "table"), test::object_names(*fresh_lease, "table"));
    for (const auto& table : test::object_names(c, "table"))
        EXPECT_EQ(column_set(c, table), column_set(*fresh_lease, table)) << table;
    EXPECT_EQ(test::object_names(c, "index"), test::object_names(*fresh_lease, "index"));
    EXPECT_EQ(test::object_names(c, "trigger"), test::object_names(*fresh_lease, "trigger"));
    // The triggers and the full-text table must match the new layout's SQL exactly, not merely
    // exist.
    for (const char* t : {"messages_ai", "messages_ad", "messages_au", "messages_fts"})
        EXPECT_EQ(test::object_sql(c, t), test::object_sql(*fresh_lease, t)) << t;
    EXPECT_EQ(test::app_meta(c), test::app_meta(*fresh_lease));

    // Threading: the rows wait to be scanned, and so do their recipient headers; the upgrade threaded them.
    EXPECT_THAT(strings(c, "SELECT count(*) FROM messages WHERE threading_scanned != 0 "
                           "OR recipient_headers_scanned != 0 OR content_state != 'complete'"),
                ElementsAre("0"));
    // The last two rows have no thread partner and keep their own message id as thread id.
    EXPECT_THAT(strings(c, "SELECT thread_id FROM messages WHERE account_id = '11111111-1111-4111-8111-111111111111' "
                           "ORDER BY received_at"),
                ElementsAre("a@example.com", "b@example.com", "b@example.com",
                            "11111111-1111-4111-8111-111111111111:Sent__Gesendet:1",
                            "11111111-1111-4111-8111-111111111111:Sentinel:1"));
    EXPECT_GT(test::count_rows(c, "messages"), 0);
    // The thread_id column in the upgraded layout admits NULL.
    auto thread_id = test::table_columns(c, "messages");
    auto col = std::find_if(thread_id.begin(), thread_id.end(), [](auto& x) { return x.name == "thread_id"; });
    ASSERT_NE(col, thread_id.end());
    EXPECT_FALSE(col->not_null);

    // The catalogue keeps no bodies and indexes snippets, not bodies.
    EXPECT_THAT(strings(c, "SELECT DISTINCT body_text FROM messages"), ElementsAre(""));
    // A term found in the snippet is matched, while "confidential" gives no hit, so the index
    // covers snippets and not bodies.
    EXPECT_THAT(strings(c, "SELECT m.uid FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid "
                           "WHERE messages_fts MATCH 'pelican'"),
                ElementsAre("1"));
    EXPECT_THAT(strings(c, "SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'confidential'"),
                ::testing::IsEmpty());
    EXPECT_EQ(test::count_rows(c, "attachments"), 0);
    EXPECT_THAT(strings(c, "SELECT DISTINCT has_attachments FROM messages"), ElementsAre("0"));

    // The sync state table was created by this run: one INBOX row per account.
    EXPECT_THAT(strings(c, "SELECT account_id || ' ' || mailbox || ' ' || ifnull(highest_uid, 'NULL') FROM "
                           "mailbox_sync_state"),
                ElementsAre(std::string(kEarlyAccount) + " INBOX NULL"));
    EXPECT_THAT(strings(c, "SELECT reset_before_sync FROM mail_rebuild_jobs"), ElementsAre("0"));
}

// The orphan, whose rows have no accounts row, is tombstoned and its rows are removed. After that,
// the schema's guard rejects any new row for that account with "account was removed".
TEST_F(Upgrade, OrphanedAccountRowsAreTombstonedAndRemoved) {
    auto store = open_fixture("early_layout.sql");
    auto lease = store_pool(store).acquire();
    db::Connection& c = *lease;
    EXPECT_THAT(strings(c, "SELECT account_id FROM deleted_account_tombstones"), ElementsAre(kOrphan));
    for (const char* table : {"messages", "mailbox_catalog_state"})
        EXPECT_THAT(strings(c, std::string("SELECT DISTINCT account_id FROM ") + table), ElementsAre(kEarlyAccount))
            << table;
    EXPECT_EQ(test::count_rows(c, "starred_message_bodies"), 0);
    try {
        c.prepare("INSERT INTO messages(id, account_id, mailbox, uid, thread_id, subject, from_address, "
                  "to_addresses, received_at, snippet, body_text) VALUES ('x', ?, 'INBOX', 8, 'x', '', '', '', '', "
                  "'', '')")
            .bind(1, kOrphan)
            .run();
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "account was removed");
    }
}

// Only addresses from sent mailboxes are collected, and each address appears once, including one
// with a non-ASCII letter.
TEST_F(Upgrade, SentCorrespondentsComeFromSentMailboxesOnlyLowerCasedOnce) {
    auto store = open_fixture("early_layout.sql");
    auto lease = store_pool(store).acquire();
    EXPECT_THAT(strings(*lease, "SELECT account_id || ' ' || address FROM sent_correspondents"),
                UnorderedElementsAre(std::string(kEarlyAccount) + " bob@example.com",
                                     std::string(kEarlyAccount) + " ärger@example.de",
                                     std::string(kEarlyAccount) + " carol@example.org"));
}

TEST_F(Upgrade, ASecondStartChangesNoLayoutOrMarker) {
    for (const char* fixture : {"early_layout.sql", "pre_catalog_layout.sql", "legacy_desktop_profile.sql"}) {
        test::TempDir fixture_dir;
        const fs::path path = fixture_dir / "pelso.db";
        test::load_sql_fixture(path, fixture);
        std::string schema;
        std::map<std::string, std::string> meta;
        {
            auto store = Store::open(path);
            auto lease = store_pool(store).acquire();
            schema = test::describe_schema(*lease);
            meta = test::app_meta(*lease);
        }
        auto store = Store::open(path);
        auto lease = store_pool(store).acquire();
        EXPECT_EQ(test::describe_schema(*lease), schema) << fixture;
        EXPECT_EQ(test::app_meta(*lease), meta) << fixture;
    }
    // And a new database.
    test::TempDir fresh_dir;
    std::string schema;
    {
        auto store = Store::open(fresh_dir / "pelso.db");
        schema = test::describe_schema(*store_pool(store).acquire());
    }
    auto store = Store::open(fresh_dir / "pelso.db");
    EXPECT_EQ(test::describe_schema(*store_pool(store).acquire()), schema);
}

// A dropped index, trigger and table stand for objects missing from a store whose layout is
// otherwise current.
TEST_F(Upgrade, ObjectsDroppedFromACurrentStoreAreMadeAgainAtTheNextStart) {
    // A start skips the creation of every object it finds; one that is gone must still come back.
    std::string schema;
    {
        auto store = Store::open(db_path);
        auto lease = store_pool(store).acquire();
        schema = test::describe_schema(*lease);
        for (const char* sql : {"DROP INDEX messages_search_order", "DROP INDEX attachments_message_id",
                                "DROP TRIGGER messages_require_account", "DROP TABLE sent_correspondents"})
            lease->exec(sql);
        ASSERT_NE(test::describe_schema(*lease), schema);
    }
    auto store = Store::open(db_path);
    EXPECT_EQ(test::describe_schema(*store_pool(store).acquire()), schema);
}

// INBOX times are day + uid%3 hours, and UIDs 4 and 8 are already scanned, so the unscanned UIDs
// are 1, 2, 3, 5, 6 and 7. Worked order: 5 and 2 at 2h, 7 and 1 at 1h, 6 and 3 at 0h. Archive rows
// share one time and sort by UID alone.
TEST(IndexUpgrade, EarlierIndexFormsAreReplacedAndEveryReadAnswersAlike) {
    // A store of the previous layout: the staged items' copy of their primary key, and backfill indexes
    // over every row. Its rows: unscanned recipient headers with equal times, and a staged generation
    // of which some UIDs have an outcome.
    test::StoreFixture f;
    const auto day = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};
    for (std::int64_t uid = 1; uid <= 8; ++uid) {
        test::Msg m;
        m.uid = uid;
        m.received_at = day + std::chrono::hours(uid % 3);
        m.recipient_headers_scanned = uid % 4 == 0;
        f.insert(f.account, m);
    }
    for (std::int64_t uid : {3, 5, 9, 12}) {
        test::Msg m;
        m.uid = uid;
        m.mailbox = "Archive";
        m.received_at = day;
        m.recipient_headers_scanned = false;
        f.insert(f.account, m);
    }
    const auto generation = f.store.begin_mailbox_snapshot(f.account, "INBOX", "INBOX", 7, 6, 20, std::nullopt);
    f.store.stage_mailbox_snapshot_page(f.account, "INBOX", generation,
                                        {{17, true, false}, {2, false, true}, {11, false, false}, {5, true, true}});
    f.store.stage_mailbox_snapshot_page(f.account, "INBOX", generation, {{8, false, false}, {1, true, false}});
    // Excluding 11 and 1 gives them an outcome. The staged UIDs 17, 11, 8, 5, 2 and 1 therefore
    // shrink to 17, 8, 5 and 2 in the last answer.
    f.store.stage_mailbox_snapshot_excluded_uids(f.account, "INBOX", generation, {11, 1});

    auto answers = [&](const Store& store) {
        std::vector<std::vector<std::uint32_t>> out;
        for (const char* mailbox : {"INBOX", "Archive"}) {
            out.push_back(store.unscanned_recipient_header_uids(f.account, mailbox, 100));
            out.push_back(store.unscanned_recipient_header_uids(f.account, mailbox, 2));
        }
        out.push_back(store.staged_mailbox_snapshot_uids(f.account, "INBOX", generation));
        out.push_back(store.staged_mailbox_snapshot_uids_without_replacement_outcome(f.account, "INBOX", generation));
        return out;
    };
    const auto current_answers = answers(f.store);
    std::string current_schema;
    {
        auto lease = store_pool(f.store).acquire();
        current_schema = test::describe_schema(*lease);
        // Reproduces the previous layout's index forms on the live store, to show that reads give
        // the same answers before the upgrade.
        for (const char* sql :
             {"DROP INDEX messages_recipient_header_backfill", "DROP INDEX messages_threading_backfill",
              "DROP INDEX messages_smart_representative",
              "CREATE INDEX messages_smart_representative ON messages(account_id, mailbox, thread_id, received_at "
              "DESC, id DESC)",
              "CREATE INDEX mailbox_snapshot_items_generation_uid ON mailbox_snapshot_items(account_id, mailbox, "
              "generation, uid DESC)",
              "CREATE INDEX messages_recipient_header_backfill ON messages(account_id, mailbox, "
              "recipient_headers_scanned, received_at DESC)",
              "CREATE INDEX messages_threading_backfill ON messages(account_id, mailbox, threading_scanned, "
              "received_at DESC)"})
            lease->exec(sql);
    }
    EXPECT_EQ(answers(f.store), current_answers);
    // The expected answers, written out: newest first with the higher UID first among equal times.
    EXPECT_THAT(current_answers, ElementsAre(ElementsAre(5, 2, 7, 1, 6, 3), ElementsAre(5, 2), ElementsAre(12, 9, 5, 3),
                                             ElementsAre(12, 9), ElementsAre(17, 11, 8, 5, 2, 1),
                                             ElementsAre(17, 8, 5, 2)));

    // Reopening must restore exactly the current schema while the answers stay the same.
    auto upgraded = Store::open(f.db_path());
    EXPECT_EQ(test::describe_schema(*store_pool(upgraded).acquire()), current_schema);
    EXPECT_EQ(answers(upgraded), current_answers);
    // The finalize reads the staged items through the primary key alone.
    EXPECT_EQ(f.store.finalize_mailbox_snapshot(f.account, "INBOX", generation), 4u);
    EXPECT_THAT(f.store.mailbox_uids(f.account, "INBOX"), UnorderedElementsAre(1, 2, 5, 8));
}

// The first open creates the sync-state table. The highest UID is filled in only at the next
// start, from the fixture's messages.
TEST_F(Upgrade, HighestUidIsBackfilledAtTheNextStartAfterTheTableIsCreated) {
    test::load_sql_fixture(db_path, "early_layout.sql");
    { Store::open(db_path); }
    auto store = Store::open(db_path);
    EXPECT_THAT(strings(*store_pool(store).acquire(), "SELECT highest_uid FROM mailbox_sync_state"), ElementsAre("2"));
}

// A store brought up to date records its layout, and later starts skip the layout steps; the steps that
// depend on rows and markers still run whenever they have work, whoever changed the store in between.
TEST_F(Upgrade, StepsWithWorkRunAgainAtALaterStart) {
    // Account "a" with an INBOX message at UID 7 that is flagged as having attachments, and a Sent
    // message to a mixed-case address.
    constexpr const char* kMail =
        "INSERT INTO accounts(id, email, data, created_at) VALUES ('a', 'a@example.com', '{}', '');"
        "INSERT INTO messages(id, account_id, mailbox, uid, thread_id, subject, from_address, to_addresses, "
        "received_at, snippet, body_text, has_attachments) VALUES "
        "('m7', 'a', 'INBOX', 7, 'm7', '', '', '', '', '', '', 1), "
        "('s1', 'a', 'Sent', 1, 's1', '', '', 'Zoe@Example.com', '', '', '', 0);";
    struct Case {
        const char* label;
        const char* fixture;  // none: a new store
        std::string change;   // made between the two starts
        const char* query;
        std::vector<std::string> expected;
    } cases[] = {
        {"policy version removed", nullptr, "DELETE FROM app_meta WHERE key = 'classification_policy_version'",
         "SELECT value FROM app_meta WHERE key = 'classification_policy_version'", {"2"}},
        {"attachment presentation version older", nullptr,
         std::string(kMail) + "UPDATE app_meta SET value = '2' WHERE key = 'attachment_presentation_cache_version'",
         "SELECT (SELECT value FROM app_meta WHERE key = 'attachment_presentation_cache_version') || ' ' || "
         "(SELECT group_concat(has_attachments) FROM messages)",
         {"3 0,0"}},
        {"sent correspondents marker removed", nullptr,
         std::string(kMail) + "DELETE FROM app_meta WHERE key = 'sent_correspondents_version'",
         "SELECT account_id || ' ' || address FROM sent_correspondents", {"a zoe@example.com"}},
        // Only a state whose mailbox has messages gains a highest UID.
        {"sync states without a highest UID", nullptr,
         std::string(kMail) + "INSERT INTO mailbox_sync_state(account_id, mailbox, initialized_at) VALUES "
                              "('a', 'INBOX', ''), ('a', 'Archive', '')",
         "SELECT mailbox || ' ' || ifnull(highest_uid, 'NULL') FROM mailbox_sync_state ORDER BY mailbox",
         {"Archive NULL", "INBOX 7"}},
        // The older layout's thread column admits no value.
        {"message without a thread", "early_layout.sql",
         "INSERT INTO messages(id, account_id, mailbox, uid, subject, from_address, to_addresses, received_at, "
         "snippet, body_text) VALUES ('late', '11111111-1111-4111-8111-111111111111', 'INBOX', 99, '', '', '', "
         "'', '', '')",
         "SELECT thread_id FROM messages WHERE id = 'late'", {"late"}},
    };
    for (const auto& c : cases) {
        test::TempDir case_dir;
        const fs::path path = case_dir / "pelso.db";
        if (c.fixture) test::load_sql_fixture(path, c.fixture);
        // An upgraded store has its last backfills done at the start after the upgrade.
        for (int start = 0; start < 2; ++start) Store::open(path);
        // A plain connection makes the change, bypassing the Store, so the next start must
        // discover the work from the rows and markers alone.
        db::Connection(path.string(), {}).exec(c.change);
        {
            auto store = Store::open(path);
            EXPECT_EQ(strings(*store_pool(store).acquire(), c.query), c.expected) << c.label;
        }
        // And the start after that has nothing left to do: it opens while another connection holds the
        // write lock.
        db::Connection other(path.string(), {});
        // An immediate transaction holds the write lock. A start that tried to write would fail,
        // and the error is reported as a test failure.
        db::Transaction hold(other, db::Transaction::Kind::Immediate);
        try {
            Store::open(path);
        } catch (const Error& e) {
            ADD_FAILURE() << c.label << ": " << e.full_message();
        }
    }
}

// Presentation version 2 drops attachments and cached content. Starred bodies stay, still at
// version 2, while the marker becomes 3.
TEST_F(Upgrade, PresentationVersionTwoDropsAttachmentsAndCacheButKeepsStarredBodies) {
    auto store = open_fixture("pre_catalog_layout.sql");
    auto lease = store_pool(store).acquire();
    db::Connection& c = *lease;
    EXPECT_EQ(test::count_rows(c, "attachments"), 0);
    EXPECT_EQ(test::count_rows(c, "message_content_cache"), 0);
    EXPECT_THAT(strings(c, "SELECT DISTINCT has_attachments FROM messages"), ElementsAre("0"));
    EXPECT_THAT(strings(c, "SELECT body_text || ' ' || attachment_presentation_version FROM starred_message_bodies"),
                ElementsAre("full body 2"));
    auto meta = test::app_meta(c);
    EXPECT_EQ(meta["attachment_presentation_cache_version"], "3");
    // An existing policy version is never overwritten.
    EXPECT_EQ(meta["classification_policy_version"], "5");
    // The sync state existed: its new UID columns are backfilled in the same run, and no INBOX row is added.
    EXPECT_THAT(strings(c, "SELECT mailbox || ' ' || highest_uid || ' ' || ifnull(uid_validity, 'NULL') FROM "
                           "mailbox_sync_state"),
                ElementsAre("INBOX 9 NULL"));
    // The threading columns were there: rows keep their threads and scan flags.
    EXPECT_THAT(strings(c, "SELECT thread_id || threading_scanned FROM messages ORDER BY uid"),
                ElementsAre("t31", "t11", "t21"));
    EXPECT_THAT(strings(c, "SELECT address FROM sent_correspondents"), ElementsAre("zoe@example.com"));
    // With an empty body_text and a NULL body_html the concatenation reads "NULL"; any stored body
    // would show up as text.
    EXPECT_THAT(strings(c, "SELECT body_text || ifnull(body_html, 'NULL') FROM messages WHERE uid = 5"),
                ElementsAre("NULL"));
}

TEST_F(Upgrade, StaleFetchClaimsAreDroppedAtStart) {
    { Store::open(db_path); }
    {
        db::Connection c(db_path.string(), {});
        c.exec("INSERT INTO accounts(id, email, data, created_at) VALUES ('a', 'a@example.com', '{}', '')");
        for (int uid : {1, 2})
            c.prepare_uncached("INSERT INTO messages(id, account_id, mailbox, uid, thread_id, subject, from_address, "
                               "to_addresses, received_at, snippet, body_text) VALUES (?, 'a', 'INBOX', ?, 'x', '', "
                               "'', '', '', '', '')")
                .bind_all("m" + std::to_string(uid), uid)
                .run();
        // Claims 91 and 89 seconds old: only the older one is dropped at start, so the cutoff lies
        // between them.
        auto now = now_utc();
        c.prepare_uncached("INSERT INTO message_content_fetches(message_id, claimed_at, claim_owner) VALUES "
                           "('m1', ?, 'dead'), ('m2', ?, 'alive')")
            .bind_all(format_store_time(now - 91s), format_store_time(now - 89s))
            .run();
    }
    auto store = Store::open(db_path);
    EXPECT_THAT(strings(*store_pool(store).acquire(), "SELECT claim_owner FROM message_content_fetches"),
                ElementsAre("alive"));
}

// The start-up check walks each table's distinct account ids; an orphan sorting between live accounts, or
// present in one small table only, is found, and a store without orphans is left as it is.
TEST_F(Upgrade, OrphansAnywhereAmongLiveAccountsAreFoundAtStart) {
    struct Case {
        const char* table_insert;
        const char* orphan_table;
    } cases[] = {
        {"INSERT INTO messages(id, account_id, mailbox, uid, thread_id, subject, from_address, to_addresses, "
         "received_at, snippet, body_text) VALUES ('b1', 'b', 'INBOX', 1, 'x', '', '', '', '', '', '')",
         "messages"},
        {"INSERT INTO sent_correspondents(account_id, address) VALUES ('b', 'x@example.com')", "sent_correspondents"},
        {nullptr, nullptr},
    };
    // Accounts a and c are live, and orphan b sorts between them. It appears in messages, only in
    // sent_correspondents, or nowhere. In every case the live rows stay and sent_correspondents
    // ends empty.
    for (const auto& c : cases) {
        test::TempDir case_dir;
        const auto path = case_dir / "pelso.db";
        { Store::open(path); }
        {
            db::Connection conn(path.string(), {});
            for (const char* id : {"a", "c"}) {
                conn.prepare_uncached("INSERT INTO accounts(id, email, data, created_at) VALUES (?, ?, '{}', '')")
                    .bind_all(id, std::string(id) + "@example.com")
                    .run();
                conn.prepare_uncached("INSERT INTO messages(id, account_id, mailbox, uid, thread_id, subject, "
                                      "from_address, to_addresses, received_at, snippet, body_text) VALUES (?, ?, "
                                      "'INBOX', 1, 'x', '', '', '', '', '', '')")
                    .bind_all(std::string(id) + "1", id)
                    .run();
            }
            if (c.table_insert) conn.exec(c.table_insert);
        }
        auto store = Store::open(path);
        auto lease = store_pool(store).acquire();
        const std::string label = c.orphan_table ? c.orphan_table : "no orphan";
        EXPECT_EQ(strings(*lease, "SELECT account_id FROM deleted_account_tombstones"),
                  c.orphan_table ? std::vector<std::string>{"b"} : std::vector<std::string>{})
            << label;
        EXPECT_THAT(strings(*lease, "SELECT DISTINCT account_id FROM messages ORDER BY 1"), ElementsAre("a", "c"))
            << label;
        EXPECT_EQ(test::count_rows(*lease, "sent_correspondents"), 0) << label;
    }
}

TEST_F(Upgrade, AnOlderDesktopProfileIsMovedAsideEvenWithTriggersOnDroppedTables) {
    auto store = open_fixture("legacy_desktop_profile.sql");
    auto lease = store_pool(store).acquire();
    db::Connection& c = *lease;
    // Moved aside, imported and dropped in the same run.
    for (const auto& t : test::object_names(c, "table")) EXPECT_NE(t.rfind("legacy_", 0), 0u) << t;
    for (const char* gone : {"message_search", "inbox_messages", "messages_search_ai", "thread_touch", "mailboxes"})
        EXPECT_EQ(test::object_sql(c, gone), std::nullopt) << gone;
    EXPECT_THAT(column_set(c, "accounts"), UnorderedElementsAre("id", "email", "data", "created_at"));
    EXPECT_THAT(strings(c, "SELECT subject FROM messages"), ElementsAre("Old mail"));
    EXPECT_EQ(test::app_meta(c)["legacy_desktop_profile_migrated"], "1");
    EXPECT_THAT(*test::object_sql(c, "messages_fts"), HasSubstr("snippet"));
}

// A profile that only resembles the older layout is not imported. Its accounts table keeps its
// columns, though messages still gains thread_id.
TEST_F(Upgrade, ALookalikeOfTheOlderProfileIsLeftAlone) {
    auto store = open_fixture("legacy_lookalike.sql");
    auto lease = store_pool(store).acquire();
    db::Connection& c = *lease;
    EXPECT_THAT(column_set(c, "accounts"), UnorderedElementsAre("id", "email", "label"));
    EXPECT_THAT(strings(c, "SELECT email FROM accounts"), ElementsAre("look@example.com"));
    for (const auto& t : test::object_names(c, "table")) EXPECT_NE(t.rfind("legacy_", 0), 0u) << t;
    EXPECT_TRUE(column_set(c, "messages").contains("thread_id"));
}

namespace {

// Makes the catalogue step fail: an opened database, its marker removed, and a trigger that refuses to
// clear bodies.
constexpr const char* kRefuseCatalog =
    "DELETE FROM app_meta WHERE key = 'catalogue_schema';"
    "INSERT INTO accounts(id, email, data, created_at) VALUES ('a', 'a@example.com', '{}', '');"
    "INSERT INTO messages(id, account_id, mailbox, uid, thread_id, subject, from_address, to_addresses, "
    "received_at, snippet, body_text) VALUES ('m', 'a', 'INBOX', 1, 'm', '', '', '', '', 'kiwi', 'body');"
    "CREATE TRIGGER keep_bodies BEFORE UPDATE OF body_text ON messages "
    "BEGIN SELECT RAISE(ABORT, 'bodies are kept'); END;";

}  // namespace

// Each setup breaks one step. The error chain has exactly two entries: the step's context with the
// start of the statement, then SQLite's own message.
TEST(UpgradeFailure, StatementFailuresCarryTheirStepContextAndTheStatement) {
    struct Case {
        bool opened_before;
        const char* setup;
        std::string context;
        const char* cause;
    } cases[] = {
        {false, "CREATE TABLE t(x); CREATE INDEX credentials ON t(x);",
         "storage migration statement failed: CREATE TABLE IF NOT EXISTS credentials (",
         "there is already an index named credentials"},
        {false, "CREATE VIEW mail_rebuild_jobs AS SELECT 'a' AS account_id;",
         "account deletion guard migration failed: CREATE TRIGGER IF NOT EXISTS mail_rebuild_jobs_require_account "
         "BEFORE INSERT ON mail_rebuild_jobs WHEN",
         "cannot create BEFORE trigger on view: mail_rebuild_jobs"},
        {true, kRefuseCatalog, "catalogue migration statement failed: UPDATE messages SET body_text = '', "
                                 "body_html = NULL",
         "bodies are kept"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        // Only the catalogue case needs an already-opened store, since it removes the marker that
        // a store writes.
        if (c.opened_before) Store::open(dir / "pelso.db");
        db::Connection((dir / "pelso.db").string(), {}).exec(c.setup);
        auto start = std::chrono::steady_clock::now();
        try {
            Store::open(dir / "pelso.db");
            ADD_FAILURE() << c.setup;
        } catch (const Error& e) {
            ASSERT_EQ(e.chain().size(), 2u) << e.full_message();
            EXPECT_EQ(e.chain()[0].rfind(c.context, 0), 0u) << e.chain()[0];
            EXPECT_EQ(e.chain()[1], c.cause);
        }
        // Neither busy nor a column race: no retrying.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.setup;
    }
}

// The refused step rolls back completely: the triggers it dropped are back, the body remains and
// no marker is written. Once the blocking trigger is dropped, the next start runs the step in
// full. It clears the body, keeps "kiwi" searchable through the snippet and writes the marker.
TEST(UpgradeFailure, AFailedCatalogStepRollsBackAndRunsAgainInFull) {
    test::TempDir dir;
    const fs::path path = dir / "pelso.db";
    Store::open(path);
    db::Connection(path.string(), {}).exec(kRefuseCatalog);
    EXPECT_THROW(Store::open(path), Error);
    {
        db::Connection c(path.string(), {});
        // The triggers dropped inside the failed transaction are back, the body stays, and no marker.
        EXPECT_THAT(*test::object_sql(c, "messages_ai"), HasSubstr("snippet"));
        EXPECT_EQ(c.query_text("SELECT body_text FROM messages"), "body");
        EXPECT_EQ(test::app_meta(c).count("catalogue_schema"), 0u);
        c.exec("DROP TRIGGER keep_bodies");
    }
    auto store = Store::open(path);
    auto lease = store_pool(store).acquire();
    EXPECT_EQ(lease->query_text("SELECT body_text FROM messages"), "");
    EXPECT_EQ(lease->query_int64("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'kiwi'"), 1);
    EXPECT_EQ(test::app_meta(*lease).at("catalogue_schema"), "1");
}
