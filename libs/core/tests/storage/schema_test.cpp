#include "pelso/storage/store.hpp"

#include "schema_support.hpp"
#include "support/temp_dir.hpp"
#include "storage/store_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

using namespace pelso;
using pelso::test::ColumnInfo;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

namespace {

using Cols = std::vector<ColumnInfo>;
// none and d() spell a default the way table_info reports it, as SQL text. So d("''") is an
// empty-string literal and d("1") is the number one.
const std::optional<std::string> none;
std::optional<std::string> d(const char* v) { return std::string(v); }

// The layout of a new database after its first start.
const std::map<std::string, Cols>& expected_tables() {
    // Built once, on the first call. Each column entry gives the name, declared type, declared NOT
    // NULL, default and place in the primary key. Entries must follow the table's declaration
    // order, because the test compares them with ElementsAreArray. Single TEXT keys show NOT NULL
    // as false, because table_info reports only a declared NOT NULL. Being a std::map, it iterates
    // in table-name order.
    static const std::map<std::string, Cols> tables = {
        {"accounts",
         {{"id", "TEXT", false, none, 1},
          {"email", "TEXT", true, none, 0},
          {"data", "TEXT", true, none, 0},
          {"created_at", "TEXT", true, none, 0}}},
        {"credentials",
         {{"name", "TEXT", false, none, 1},
          {"nonce", "BLOB", true, none, 0},
          {"ciphertext", "BLOB", true, none, 0},
          {"updated_at", "TEXT", true, none, 0}}},
        {"messages",
         {{"id", "TEXT", false, none, 1},
          {"account_id", "TEXT", true, none, 0},
          {"mailbox", "TEXT", true, none, 0},
          {"uid", "INTEGER", true, none, 0},
          {"message_id", "TEXT", false, none, 0},
          {"in_reply_to", "TEXT", false, none, 0},
          {"reference_ids", "TEXT", false, none, 0},
          {"thread_id", "TEXT", true, none, 0},
          {"threading_scanned", "INTEGER", true, d("1"), 0},
          {"recipient_headers_scanned", "INTEGER", true, d("1"), 0},
          {"subject", "TEXT", true, none, 0},
          {"from_name", "TEXT", false, none, 0},
          {"from_address", "TEXT", true, none, 0},
          {"to_addresses", "TEXT", true, none, 0},
          {"cc_addresses", "TEXT", true, d("''"), 0},
          {"bcc_addresses", "TEXT", true, d("''"), 0},
          {"reply_to_addresses", "TEXT", true, d("''"), 0},
          {"received_at", "TEXT", true, none, 0},
          {"snippet", "TEXT", true, none, 0},
          {"body_text", "TEXT", true, none, 0},
          {"unsubscribe_kind", "TEXT", false, none, 0},
          {"unsubscribe_url", "TEXT", false, none, 0},
          {"unsubscribe_scanned", "INTEGER", true, d("0"), 0},
          {"is_read", "INTEGER", true, d("0"), 0},
          {"is_flagged", "INTEGER", true, d("0"), 0},
          {"has_attachments", "INTEGER", true, d("0"), 0},
          {"category", "TEXT", false, none, 0},
          {"classification_confidence", "REAL", false, none, 0},
          {"classification_source", "TEXT", false, none, 0},
          {"classification_signals", "TEXT", true, d("''"), 0},
          {"body_html", "TEXT", false, none, 0},
          {"content_state", "TEXT", true, d("'complete'"), 0}}},
        {"mailbox_sync_state",
         {{"account_id", "TEXT", true, none, 1},
          {"mailbox", "TEXT", true, none, 2},
          {"initialized_at", "TEXT", true, none, 0},
          {"highest_uid", "INTEGER", false, none, 0},
          {"uid_validity", "INTEGER", false, none, 0}}},
        {"mailbox_action_tombstones",
         {{"account_id", "TEXT", true, none, 1},
          {"mailbox", "TEXT", true, none, 2},
          {"uid", "INTEGER", true, none, 3},
          {"created_at", "TEXT", true, none, 0}}},
        {"attachments",
         {{"id", "TEXT", false, none, 1},
          {"message_id", "TEXT", true, none, 0},
          {"filename", "TEXT", true, none, 0},
          {"mime_type", "TEXT", true, none, 0},
          {"size_bytes", "INTEGER", true, none, 0},
          {"is_inline", "INTEGER", true, d("0"), 0},
          {"presentation", "TEXT", true, d("'unknown'"), 0},
          {"is_potentially_unsafe", "INTEGER", true, d("0"), 0},
          {"data", "BLOB", true, none, 0}}},
        {"starred_message_bodies",
         {{"message_id", "TEXT", false, none, 1},
          {"body_text", "TEXT", true, none, 0},
          {"body_html", "TEXT", false, none, 0},
          {"attachment_presentation_version", "INTEGER", true, d("0"), 0},
          {"cached_at", "TEXT", true, none, 0}}},
        {"starred_attachment_metadata",
         {{"id", "TEXT", false, none, 1},
          {"message_id", "TEXT", true, none, 0},
          {"filename", "TEXT", true, none, 0},
          {"mime_type", "TEXT", true, none, 0},
          {"size_bytes", "INTEGER", true, none, 0},
          {"is_inline", "INTEGER", true, d("0"), 0},
          {"presentation", "TEXT", true, d("'unknown'"), 0},
          {"is_potentially_unsafe", "INTEGER", true, d("0"), 0}}},
        {"message_content_cache",
         {{"message_id", "TEXT", false, none, 1},
          {"content_state", "TEXT", true, none, 0},
          {"body_text", "TEXT", true, none, 0},
          {"body_html", "TEXT", false, none, 0},
          {"unsubscribe_kind", "TEXT", false, none, 0},
          {"attachments_json", "TEXT", true, none, 0},
          {"byte_size", "INTEGER", true, none, 0},
          {"last_accessed", "INTEGER", true, none, 0}}},
        {"message_content_fetches",
         {{"message_id", "TEXT", false, none, 1},
          {"claimed_at", "TEXT", true, none, 0},
          {"claim_owner", "TEXT", true, d("''"), 0}}},
        {"app_meta", {{"key", "TEXT", false, none, 1}, {"value", "TEXT", true, none, 0}}},
        {"mailbox_catalog_state",
         {{"account_id", "TEXT", true, none, 1},
          {"mailbox", "TEXT", true, none, 2},
          {"remote_name", "TEXT", true, none, 0},
          {"uid_validity", "INTEGER", true, none, 0},
          {"remote_total", "INTEGER", true, d("0"), 0},
          {"historical_complete", "INTEGER", true, d("0"), 0},
          {"uid_next", "INTEGER", false, none, 0},
          {"highest_modseq", "TEXT", false, none, 0},
          {"updated_at", "TEXT", true, none, 0}}},
        {"mailbox_snapshot_generations",
         {{"account_id", "TEXT", true, none, 1},
          {"mailbox", "TEXT", true, none, 2},
          {"generation", "TEXT", true, none, 3},
          {"remote_name", "TEXT", true, none, 0},
          {"uid_validity", "INTEGER", true, none, 0},
          {"initial_exists", "INTEGER", true, none, 0},
          {"uid_next", "INTEGER", false, none, 0},
          {"highest_modseq", "TEXT", false, none, 0},
          {"created_at", "TEXT", true, none, 0},
          {"updated_at", "TEXT", true, none, 0}}},
        {"mailbox_snapshot_items",
         {{"account_id", "TEXT", true, none, 1},
          {"mailbox", "TEXT", true, none, 2},
          {"generation", "TEXT", true, none, 3},
          {"uid", "INTEGER", true, none, 4},
          {"is_read", "INTEGER", true, none, 0},
          {"is_flagged", "INTEGER", true, none, 0},
          {"created_at", "TEXT", true, none, 0},
          {"updated_at", "TEXT", true, none, 0}}},
        {"mailbox_snapshot_messages",
         {{"account_id", "TEXT", true, none, 1},
          {"mailbox", "TEXT", true, none, 2},
          {"generation", "TEXT", true, none, 3},
          {"uid", "INTEGER", true, none, 4},
          {"message_json", "TEXT", true, none, 0},
          {"created_at", "TEXT", true, none, 0},
          {"updated_at", "TEXT", true, none, 0}}},
        {"mailbox_snapshot_replacement_outcomes",
         {{"account_id", "TEXT", true, none, 1},
          {"mailbox", "TEXT", true, none, 2},
          {"generation", "TEXT", true, none, 3},
          {"uid", "INTEGER", true, none, 4},
          {"outcome", "TEXT", true, none, 0},
          {"created_at", "TEXT", true, none, 0},
          {"updated_at", "TEXT", true, none, 0}}},
        {"mailbox_sync_failures",
         {{"account_id", "TEXT", true, none, 1},
          {"mailbox", "TEXT", true, none, 2},
          {"uid", "INTEGER", true, none, 3},
          {"stage", "TEXT", true, none, 0},
          {"error", "TEXT", true, none, 0},
          {"updated_at", "TEXT", true, none, 0}}},
        {"mail_rebuild_jobs",
         {{"account_id", "TEXT", false, none, 1},
          {"phase", "TEXT", true, none, 0},
          {"completed", "INTEGER", true, d("0"), 0},
          {"total", "INTEGER", false, none, 0},
          {"reset_before_sync", "INTEGER", true, d("0"), 0},
          {"updated_at", "TEXT", true, none, 0}}},
        {"deleted_account_tombstones",
         {{"account_id", "TEXT", false, none, 1}, {"deleted_at", "TEXT", true, none, 0}}},
        {"sent_correspondents",
         {{"account_id", "TEXT", true, none, 1}, {"address", "TEXT", true, none, 2}}},
        {"outgoing_messages",
         {{"id", "TEXT", false, none, 1},
          {"account_id", "TEXT", true, none, 0},
          {"state", "TEXT", true, none, 0},
          {"owner", "TEXT", true, none, 0},
          {"message_id", "TEXT", true, none, 0},
          {"subject", "TEXT", true, none, 0},
          {"raw", "BLOB", true, none, 0},
          {"created_at", "TEXT", true, none, 0},
          {"updated_at", "TEXT", true, none, 0}}},
    };
    return tables;
}

// One named index as the test expects it. where is null for a full index; otherwise it is text
// that the index's stored SQL must contain.
struct ExpectedIndex {
    const char* name;
    const char* table;
    // Key columns, with " DESC" where descending.
    std::vector<std::string> columns;
    const char* where;
};

// Every index the new database should hold besides SQLite's own. The test also requires that no
// other index exists, so any index added to the layout must be added here too.
const std::vector<ExpectedIndex> kExpectedIndexes = {
    {"messages_account_mailbox_date", "messages", {"account_id", "mailbox", "received_at DESC"}, nullptr},
    {"attachments_message_id", "attachments", {"message_id"}, nullptr},
    {"message_content_cache_lru", "message_content_cache", {"last_accessed", "message_id"}, nullptr},
    // The staged items have no index of their own: their primary key (account, mailbox, generation, UID)
    // serves every read of a generation's UIDs, in either order.
    // The backfill indexes hold only rows still to be scanned; a row is written scanned.
    {"messages_recipient_header_backfill",
     "messages",
     {"account_id", "mailbox", "received_at DESC", "uid DESC"},
     "WHERE recipient_headers_scanned = 0"},
    {"messages_account_thread", "messages", {"account_id", "thread_id", "received_at"}, nullptr},
    {"messages_smart_representative",
     "messages",
     {"account_id", "mailbox", "thread_id", "received_at DESC", "id DESC", "category"},
     nullptr},
    {"messages_thread_flagged", "messages", {"account_id", "thread_id"}, "WHERE is_flagged = 1"},
    {"messages_thread_unread", "messages", {"account_id", "thread_id", "mailbox"}, "WHERE is_read = 0"},
    {"messages_threading_backfill", "messages", {"account_id", "mailbox", "received_at DESC"}, "WHERE threading_scanned = 0"},
    {"messages_encoded_snippet_backlog",
     "messages",
     {"account_id", "mailbox", "received_at DESC", "uid DESC"},
     "WHERE trim(body_text) = '' AND trim(snippet) != '' AND length(snippet) % 4 = 0 "
     "AND snippet NOT GLOB '*[^A-Za-z0-9+/=]*'"},
    // Search walks it newest first (its sort keys, then the columns the search filters on).
    {"messages_search_order", "messages", {"received_at DESC", "id DESC", "mailbox", "account_id"}, nullptr},
};

// The guard trigger names. The test adds the three full-text triggers to these and requires
// exactly that set, no more and no fewer.
const std::vector<std::string> kGuardTriggers = {
    "accounts_require_new_identity",
    "accounts_updates_require_live_identity",
    "messages_require_account",
    "mailbox_sync_state_require_account",
    "mailbox_action_tombstones_require_account",
    "mailbox_catalog_state_require_account",
    "mailbox_snapshot_generations_require_account",
    "mailbox_snapshot_items_require_account",
    "mailbox_snapshot_messages_require_account",
    "mailbox_snapshot_replacement_outcomes_require_account",
    "mailbox_sync_failures_require_account",
    "mail_rebuild_jobs_require_account",
    "sent_correspondents_require_account",
};

struct ExpectedForeignKey {
    std::string table, from, parent, to, on_delete, on_update;
    bool operator==(const ExpectedForeignKey&) const = default;
};

// Collects foreign keys only from the tables in expected_tables, in table-name order. The test
// compares the result without regard to order.
std::vector<ExpectedForeignKey> foreign_keys(db::Connection& c) {
    std::vector<ExpectedForeignKey> out;
    for (const auto& [table, cols] : expected_tables()) {
        auto st = c.prepare_uncached("PRAGMA foreign_key_list(" + table + ")");
        while (st.step())
            out.push_back({table, st.get<std::string>("from"), st.get<std::string>("table"), st.get<std::string>("to"),
                           st.get<std::string>("on_delete"), st.get<std::string>("on_update")});
    }
    return out;
}

std::vector<std::string> index_key_columns(db::Connection& c, const std::string& index) {
    std::vector<std::string> out;
    // index_xinfo also lists the rowid and other entries with key = 0. Only key columns are kept,
    // each with " DESC" where descending, so the result reads like ExpectedIndex::columns.
    auto st = c.prepare_uncached("PRAGMA index_xinfo(" + index + ")");
    while (st.step())
        if (st.get<bool>("key")) out.push_back(st.get<std::string>("name") + (st.get<bool>("desc") ? " DESC" : ""));
    return out;
}

// Each test gets a new temporary directory and a store opened on pelso.db inside it. Opening the
// store is what creates the layout under test.
class NewDatabase : public ::testing::Test {
protected:
    void SetUp() override { store.emplace(Store::open(dir / "pelso.db")); }
    db::Connection& conn() {
        // The lease is taken on first use and then kept. Every conn() call in a test therefore
        // returns the same connection, which sees that test's own inserts.
        if (!lease) lease.emplace(store_pool(*store).acquire());
        return **lease;
    }
    // Gives the connection back before the fixture's store, which it came from, is destroyed.
    void TearDown() override { lease.reset(); }

    test::TempDir dir;
    std::optional<Store> store;
    std::optional<db::Pool::Lease> lease;
};

}  // namespace

TEST_F(NewDatabase, HasExactlyTheTablesAndColumnsOfTheLayout) {
    std::vector<std::string> expected_names;
    // The expected table names are the layout's tables plus the full-text tables listed next.
    for (const auto& [name, cols] : expected_tables()) expected_names.push_back(name);
    // These tables sit beside messages_fts in sqlite_master, so they must appear in the table list
    // too.
    for (const char* fts : {"messages_fts", "messages_fts_config", "messages_fts_data", "messages_fts_docsize",
                            "messages_fts_idx"})
        expected_names.push_back(fts);
    EXPECT_THAT(test::object_names(conn(), "table"), UnorderedElementsAreArray(expected_names));
    EXPECT_THAT(test::object_names(conn(), "view"), ::testing::IsEmpty());
    // Columns are compared in order, so a column added in the wrong place also fails here. The
    // table name is streamed into the failure message.
    for (const auto& [name, cols] : expected_tables())
        EXPECT_THAT(test::table_columns(conn(), name), ElementsAreArray(cols)) << name;
}

TEST_F(NewDatabase, HasTheUniqueKeysForeignKeysAndChecks) {
    // Message children declare CASCADE for both delete and update. Account children declare it
    // only for delete, so their update action reads NO ACTION.
    std::vector<ExpectedForeignKey> expected = {
        {"attachments", "message_id", "messages", "id", "CASCADE", "CASCADE"},
        {"starred_message_bodies", "message_id", "messages", "id", "CASCADE", "CASCADE"},
        {"starred_attachment_metadata", "message_id", "messages", "id", "CASCADE", "CASCADE"},
        {"message_content_cache", "message_id", "messages", "id", "CASCADE", "CASCADE"},
        {"message_content_fetches", "message_id", "messages", "id", "CASCADE", "CASCADE"},
        {"mailbox_snapshot_generations", "account_id", "accounts", "id", "CASCADE", "NO ACTION"},
        {"mailbox_sync_failures", "account_id", "accounts", "id", "CASCADE", "NO ACTION"},
    };
    // Each of the three snapshot tables refers to a generation by a three-column key.
    // foreign_key_list reports that key as three rows with the same parent, one per column.
    for (const char* child :
         {"mailbox_snapshot_items", "mailbox_snapshot_messages", "mailbox_snapshot_replacement_outcomes"})
        for (const char* col : {"account_id", "mailbox", "generation"})
            expected.push_back({child, col, "mailbox_snapshot_generations", col, "CASCADE", "NO ACTION"});
    EXPECT_THAT(foreign_keys(conn()), UnorderedElementsAreArray(expected));

    // The implicit unique indexes: accounts.email and messages(account_id, mailbox, uid).
    auto unique_columns = [&](const std::string& table) {
        std::vector<std::vector<std::string>> out;
        // index_list marks indexes made by a UNIQUE constraint with origin "u". Keeping only those
        // skips primary-key indexes and CREATE INDEX indexes.
        auto st = conn().prepare_uncached("PRAGMA index_list(" + table + ")");
        std::vector<std::string> names;
        while (st.step())
            if (st.get<bool>("unique") && st.get<std::string>("origin") == "u") names.push_back(st.get<std::string>("name"));
        for (const auto& n : names) out.push_back(index_key_columns(conn(), n));
        return out;
    };
    EXPECT_THAT(unique_columns("accounts"), ElementsAreArray({std::vector<std::string>{"email"}}));
    EXPECT_THAT(unique_columns("messages"),
                ElementsAreArray({std::vector<std::string>{"account_id", "mailbox", "uid"}}));
    // The collation shows only in the stored CREATE TABLE text, so it is checked as a substring.
    EXPECT_THAT(*test::object_sql(conn(), "sent_correspondents"), HasSubstr("address TEXT NOT NULL COLLATE NOCASE"));
}

TEST_F(NewDatabase, HasTheNamedIndexesAndTriggers) {
    std::vector<std::string> names;
    // For each index, checks its key columns in order, its table, that it is not UNIQUE, and that
    // a partial WHERE clause appears exactly when one is expected.
    for (const auto& index : kExpectedIndexes) {
        names.push_back(index.name);
        EXPECT_THAT(index_key_columns(conn(), index.name), ElementsAreArray(index.columns)) << index.name;
        auto sql = test::object_sql(conn(), index.name).value_or("");
        EXPECT_THAT(sql, HasSubstr(std::string(" ON ") + index.table + "(")) << index.name;
        EXPECT_THAT(sql, HasSubstr("CREATE INDEX")) << "no named index is unique: " << index.name;
        if (index.where)
            EXPECT_THAT(sql, HasSubstr(index.where)) << index.name;
        else
            EXPECT_THAT(sql, ::testing::Not(HasSubstr("WHERE"))) << index.name;
    }
    // The full index list must equal the expected names. object_names already leaves out SQLite's
    // own autoindexes.
    EXPECT_THAT(test::object_names(conn(), "index"), UnorderedElementsAreArray(names));

    std::vector<std::string> triggers = kGuardTriggers;
    // messages_ai, messages_ad and messages_au keep the full-text index in step on insert, delete
    // and update. Each must mention snippet and must not mention body_text, which the index does
    // not hold.
    for (const char* t : {"messages_ai", "messages_ad", "messages_au"}) {
        triggers.push_back(t);
        auto sql = test::object_sql(conn(), t).value_or("");
        EXPECT_THAT(sql, HasSubstr("snippet")) << t;
        EXPECT_THAT(sql, ::testing::Not(HasSubstr("body_text"))) << t;
    }
    EXPECT_THAT(test::object_names(conn(), "trigger"), UnorderedElementsAreArray(triggers));
    // The FTS table indexes five message columns and reads their text from messages by rowid, so
    // its triggers must keep rowids aligned.
    EXPECT_THAT(*test::object_sql(conn(), "messages_fts"),
                HasSubstr("fts5(subject, from_name, from_address, to_addresses, snippet, content='messages', "
                          "content_rowid='rowid')"));
}

TEST_F(NewDatabase, HoldsTheFiveMarkersAndNoOtherRows) {
    // A new database holds exactly these five version markers and no other key.
    EXPECT_EQ(test::app_meta(conn()), (std::map<std::string, std::string>{
                                          {"attachment_presentation_cache_version", "3"},
                                          {"catalogue_schema", "1"},
                                          {"classification_policy_version", "2"},
                                          {"header_text_version", "2"},
                                          {"sent_correspondents_version", "1"},
                                      }));
    // Every other table starts empty. A -1 from count_rows would point to a table that could not
    // be counted.
    for (const auto& [name, cols] : expected_tables())
        if (name != "app_meta") {
            EXPECT_EQ(test::count_rows(conn(), name), 0) << name;
        }
}

namespace {

// Two fixed account ids. The guard test gives the second one a deletion tombstone and leaves the
// first one live.
constexpr const char* kLive = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kRemoved = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";

// The email is derived from the id, so both accounts can be inserted despite the unique email key.
void insert_account(db::Connection& c, const std::string& id) {
    c.prepare("INSERT INTO accounts(id, email, data, created_at) VALUES (?, ?, '{}', '2024-01-01T00:00:00+00:00')")
        .bind_all(id, id + "@example.com")
        .run();
}

void insert_message(db::Connection& c, const std::string& id, const std::string& account, int uid,
                    const std::string& snippet) {
    // Sets only the NOT NULL columns that have no default. The message id doubles as its thread
    // id, and body_text is empty while snippet carries the searchable words.
    c.prepare("INSERT INTO messages(id, account_id, mailbox, uid, thread_id, subject, from_address, to_addresses, "
              "received_at, snippet, body_text) VALUES (?, ?, 'INBOX', ?, ?, 'Subject', 'a@example.com', "
              "'b@example.com', '2024-01-01T00:00:00+00:00', ?, '')")
        .bind_all(id, account, uid, id, snippet)
        .run();
}

std::vector<std::int64_t> fts_hits(db::Connection& c, const std::string& query) {
    std::vector<std::int64_t> out;
    // Returns the messages rowids that the full-text index matches. query follows FTS5 match
    // syntax.
    auto st = c.prepare("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?");
    st.bind(1, query);
    while (st.step()) out.push_back(st.get_int64(0));
    return out;
}

// Runs sql and returns the Error's message, or an empty string on success, so expected failures
// compare as plain text. Exceptions of any other type pass through to the test.
std::string failure_of(db::Connection& c, const std::string& sql) {
    try {
        c.exec(sql);
    } catch (const Error& e) {
        return e.message();
    }
    return "";
}

}  // namespace

TEST_F(NewDatabase, GuardTriggersRefuseEveryRowOfARemovedAccount) {
    auto& c = conn();
    // The account and its generation 'g' are inserted before the tombstone. The snapshot child
    // rows below then have a parent, so only the guard can refuse them.
    insert_account(c, kRemoved);
    insert_account(c, kLive);
    c.prepare("INSERT INTO mailbox_snapshot_generations(account_id, mailbox, generation, remote_name, uid_validity, "
              "initial_exists, created_at, updated_at) VALUES (?, 'INBOX', 'g', 'INBOX', 1, 0, '', '')")
        .bind(1, kRemoved)
        .run();
    // The tombstone row is what marks the account as removed; the accounts row itself stays.
    c.prepare("INSERT INTO deleted_account_tombstones(account_id, deleted_at) VALUES (?, '')").bind(1, kRemoved).run();

    const std::string r = kRemoved;
    // One statement per guarded table, plus an account insert, an update and an upsert. Each must
    // fail with the guard's exact message.
    const std::vector<std::string> refused = {
        "INSERT INTO accounts(id, email, data, created_at) VALUES ('" + r + "', 'again@example.com', '{}', '')",
        "UPDATE accounts SET data = '{\"x\":1}' WHERE id = '" + r + "'",
        "INSERT INTO messages(id, account_id, mailbox, uid, thread_id, subject, from_address, to_addresses, "
        "received_at, snippet, body_text) VALUES ('m', '" + r + "', 'INBOX', 1, 'm', '', '', '', '', '', '')",
        "INSERT INTO mailbox_sync_state(account_id, mailbox, initialized_at) VALUES ('" + r + "', 'INBOX', '')",
        "INSERT INTO mailbox_action_tombstones(account_id, mailbox, uid, created_at) VALUES ('" + r + "', 'INBOX', 1, '')",
        "INSERT INTO mailbox_catalog_state(account_id, mailbox, remote_name, uid_validity, updated_at) VALUES ('" + r +
            "', 'INBOX', 'INBOX', 1, '')",
        "INSERT INTO mailbox_snapshot_generations(account_id, mailbox, generation, remote_name, uid_validity, "
        "initial_exists, created_at, updated_at) VALUES ('" + r + "', 'INBOX', 'g2', 'INBOX', 1, 0, '', '')",
        "INSERT INTO mailbox_snapshot_items(account_id, mailbox, generation, uid, is_read, is_flagged, created_at, "
        "updated_at) VALUES ('" + r + "', 'INBOX', 'g', 1, 0, 0, '', '')",
        "INSERT INTO mailbox_snapshot_messages(account_id, mailbox, generation, uid, message_json, created_at, "
        "updated_at) VALUES ('" + r + "', 'INBOX', 'g', 1, '{}', '', '')",
        "INSERT INTO mailbox_snapshot_replacement_outcomes(account_id, mailbox, generation, uid, outcome, created_at, "
        "updated_at) VALUES ('" + r + "', 'INBOX', 'g', 1, 'message', '', '')",
        "INSERT INTO mailbox_sync_failures(account_id, mailbox, uid, stage, error, updated_at) VALUES ('" + r +
            "', 'INBOX', 1, 'fetch', 'x', '')",
        "INSERT INTO mail_rebuild_jobs(account_id, phase, updated_at) VALUES ('" + r + "', 'syncing', '')",
        "INSERT INTO sent_correspondents(account_id, address) VALUES ('" + r + "', 'x@example.com')",
        // An upsert fires the insert guard first, even for a row that exists.
        "INSERT INTO accounts(id, email, data, created_at) VALUES ('" + r + "', 'x@example.com', '{}', '') "
        "ON CONFLICT(id) DO UPDATE SET data = excluded.data",
    };
    // Each statement is reported by its SQL on failure, so the guard that let it through is easy
    // to find.
    for (const auto& sql : refused) EXPECT_EQ(failure_of(c, sql), "account was removed") << sql;

    // The same statements for a live account pass.
    const std::string l = kLive;
    // The same kinds of statement for the live account must pass, which shows that the guards key
    // on the tombstone and not on the table.
    for (const auto& sql : {
             "INSERT INTO mailbox_sync_state(account_id, mailbox, initialized_at) VALUES ('" + l + "', 'INBOX', '')",
             "INSERT INTO sent_correspondents(account_id, address) VALUES ('" + l + "', 'x@example.com')",
             "UPDATE accounts SET data = '{}' WHERE id = '" + l + "'",
         })
        EXPECT_EQ(failure_of(c, sql), "") << sql;
}

TEST_F(NewDatabase, DeletingAMessageTakesEverythingHangingOnIt) {
    auto& c = conn();
    insert_account(c, kLive);
    // Two messages are used, so the test can see that deleting one leaves the other alone.
    insert_message(c, "m1", kLive, 1, "heron");
    insert_message(c, "m2", kLive, 2, "egret");
    // Puts one row keyed to m1 into each of the five tables that reference messages.
    for (const char* sql : {
             "INSERT INTO attachments(id, message_id, filename, mime_type, size_bytes, data) VALUES ('a1', 'm1', 'f', "
             "'t', 1, X'00')",
             "INSERT INTO starred_message_bodies(message_id, body_text, cached_at) VALUES ('m1', 'b', '')",
             "INSERT INTO starred_attachment_metadata(id, message_id, filename, mime_type, size_bytes) VALUES ('a1', "
             "'m1', 'f', 't', 1)",
             "INSERT INTO message_content_cache(message_id, content_state, body_text, attachments_json, byte_size, "
             "last_accessed) VALUES ('m1', 'complete', 'b', '[]', 1, 1)",
             "INSERT INTO message_content_fetches(message_id, claimed_at) VALUES ('m1', '')",
         })
        c.exec(sql);
    // Confirms that the insert trigger indexed m1 before the delete.
    EXPECT_EQ(fts_hits(c, "heron").size(), 1u);
    // Deleting m1 must cascade through the five foreign keys, and messages_ad must drop m1 from
    // the index while m2 stays findable.
    c.exec("DELETE FROM messages WHERE id = 'm1'");
    for (const char* table : {"attachments", "starred_message_bodies", "starred_attachment_metadata",
                              "message_content_cache", "message_content_fetches"})
        EXPECT_EQ(test::count_rows(c, table), 0) << table;
    EXPECT_TRUE(fts_hits(c, "heron").empty());
    EXPECT_EQ(fts_hits(c, "egret").size(), 1u);
}

TEST_F(NewDatabase, DeletingAGenerationOrAnAccountCascadesAsDeclared) {
    auto& c = conn();
    insert_account(c, kLive);
    insert_message(c, "m1", kLive, 1, "x");
    // Generation g1 is the parent that all three snapshot child rows below refer to.
    c.prepare("INSERT INTO mailbox_snapshot_generations(account_id, mailbox, generation, remote_name, uid_validity, "
              "initial_exists, created_at, updated_at) VALUES (?, 'INBOX', ?, 'INBOX', 1, 0, '', '')")
        .bind_all(kLive, "g1")
        .run();
    for (const char* table : {"mailbox_snapshot_items", "mailbox_snapshot_messages",
                              "mailbox_snapshot_replacement_outcomes"}) {
        // Picks each snapshot table's own required columns and values. For example, the outcome
        // table gets outcome = 'excluded', one of its two allowed values.
        std::string extra = std::string(table) == "mailbox_snapshot_items"      ? "is_read, is_flagged"
                            : std::string(table) == "mailbox_snapshot_messages" ? "message_json"
                                                                                 : "outcome";
        std::string values = std::string(table) == "mailbox_snapshot_items"      ? "0, 0"
                             : std::string(table) == "mailbox_snapshot_messages" ? "'{}'"
                                                                                  : "'excluded'";
        c.prepare_uncached("INSERT INTO " + std::string(table) + "(account_id, mailbox, generation, uid, " + extra +
                           ", created_at, updated_at) VALUES (?, 'INBOX', 'g1', 1, " + values + ", '', '')")
            .bind(1, kLive)
            .run();
    }
    // Deleting the generation must cascade through all three key columns of each child table.
    c.exec("DELETE FROM mailbox_snapshot_generations");
    for (const char* table : {"mailbox_snapshot_items", "mailbox_snapshot_messages",
                              "mailbox_snapshot_replacement_outcomes"})
        EXPECT_EQ(test::count_rows(c, table), 0) << table;

    // A second generation and a sync failure, both owned by the account, are set up to watch the
    // account-level cascade.
    c.prepare("INSERT INTO mailbox_snapshot_generations(account_id, mailbox, generation, remote_name, uid_validity, "
              "initial_exists, created_at, updated_at) VALUES (?, 'INBOX', 'g2', 'INBOX', 1, 0, '', '')")
        .bind(1, kLive)
        .run();
    c.prepare("INSERT INTO mailbox_sync_failures(account_id, mailbox, uid, stage, error, updated_at) VALUES (?, "
              "'INBOX', 1, 'fetch', 'x', '')")
        .bind(1, kLive)
        .run();
    // Accounts cascade only to generations and sync failures. Messages have no foreign key to
    // accounts, so the message row stays.
    c.exec("DELETE FROM accounts");
    EXPECT_EQ(test::count_rows(c, "mailbox_snapshot_generations"), 0);
    EXPECT_EQ(test::count_rows(c, "mailbox_sync_failures"), 0);
    EXPECT_EQ(test::count_rows(c, "messages"), 1);
}

TEST_F(NewDatabase, ChecksAndCaseInsensitiveCorrespondents) {
    auto& c = conn();
    insert_account(c, kLive);
    insert_message(c, "m1", kLive, 1, "x");
    c.exec("INSERT INTO mailbox_snapshot_generations(account_id, mailbox, generation, remote_name, uid_validity, "
           "initial_exists, created_at, updated_at) VALUES ('" + std::string(kLive) +
           "', 'INBOX', 'g', 'INBOX', 1, 0, '', '')");
    // Each case pairs a statement with the exact error text it must raise, or with an empty string
    // when it must pass. The last case shows that a valid row of the same table is accepted.
    struct Case {
        std::string sql;
        const char* failure;
    } cases[] = {
        {"INSERT INTO message_content_cache(message_id, content_state, body_text, attachments_json, byte_size, "
         "last_accessed) VALUES ('m1', 'hydrating', '', '[]', 0, 1)",
         "CHECK constraint failed: content_state = 'complete'"},
        {"INSERT INTO message_content_cache(message_id, content_state, body_text, attachments_json, byte_size, "
         "last_accessed) VALUES ('m1', 'complete', '', '[]', -1, 1)",
         "CHECK constraint failed: byte_size >= 0"},
        {"INSERT INTO mailbox_snapshot_replacement_outcomes(account_id, mailbox, generation, uid, outcome, "
         "created_at, updated_at) VALUES ('" + std::string(kLive) + "', 'INBOX', 'g', 1, 'other', '', '')",
         "CHECK constraint failed: outcome IN ('message', 'excluded')"},
        {"INSERT INTO message_content_cache(message_id, content_state, body_text, attachments_json, byte_size, "
         "last_accessed) VALUES ('m1', 'complete', '', '[]', 0, 1)",
         ""},
    };
    for (const auto& k : cases) EXPECT_EQ(failure_of(c, k.sql), k.failure) << k.sql;

    c.exec("INSERT INTO sent_correspondents(account_id, address) VALUES ('" + std::string(kLive) +
           "', 'ann@example.com')");
    // The address differs only in case, so under the NOCASE collation it collides with the row
    // above and OR IGNORE drops it. The test expects 0 from run and exactly one row afterwards.
    EXPECT_EQ(c.prepare_uncached("INSERT OR IGNORE INTO sent_correspondents(account_id, address) VALUES (?, "
                                 "'ANN@Example.COM')")
                  .bind(1, kLive)
                  .run(),
              0);
    EXPECT_EQ(test::count_rows(c, "sent_correspondents"), 1);
}

TEST_F(NewDatabase, UpdatingAFlagKeepsTheMessageFindable) {
    auto& c = conn();
    insert_account(c, kLive);
    insert_message(c, "m1", kLive, 1, "platypus sighting");
    // FTS rowids are the messages rowids, so the hits are compared with this value.
    auto rowid = c.query_int64("SELECT rowid FROM messages WHERE id = 'm1'");
    // Changing a column that the index does not hold must leave the message findable by its old
    // snippet.
    c.exec("UPDATE messages SET is_read = 1 WHERE id = 'm1'");
    EXPECT_THAT(fts_hits(c, "platypus"), ElementsAreArray({*rowid}));
    // Changing the snippet must replace the indexed words rather than add to them, so the old word
    // no longer matches.
    c.exec("UPDATE messages SET snippet = 'wombat' WHERE id = 'm1'");
    EXPECT_TRUE(fts_hits(c, "platypus").empty());
    EXPECT_THAT(fts_hits(c, "wombat"), ElementsAreArray({*rowid}));
}
