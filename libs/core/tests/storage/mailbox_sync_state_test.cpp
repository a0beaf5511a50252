// The INBOX sync-state preparation: which highest UID it trusts, when it records the server's UIDVALIDITY,
// and what a reset clears and keeps.

#include "pelso/storage/store.hpp"
#include "support/temp_dir.hpp"
#include "storage/store_internal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using namespace pelso;

namespace {

// Opens a real Store in a temporary directory and inserts the account row directly. The helpers
// reach the connection pool through store_pool to read and write tables the Store API does not
// expose.
class InboxState : public ::testing::Test {
protected:
    InboxState() : store_(Store::open(dir_.path() / "pelso.db")) {
        exec("INSERT INTO accounts(id, email, data, created_at) VALUES ('" + account_.to_string() +
             "', 'a@example.com', '{}', '2024-01-01T00:00:00+00:00')");
    }

    void exec(const std::string& sql) { store_pool(store_).acquire()->exec(sql); }
    // Yields -1 when the query returns no value, so a missing row never reads as a count of 0.
    std::int64_t count(const std::string& sql) { return store_pool(store_).acquire()->query_int64(sql).value_or(-1); }
    std::string a() const { return account_.to_string(); }

    // A sync-state row; a null optional is stored as NULL.
    void sync_state(std::optional<std::int64_t> highest_uid, std::optional<std::int64_t> validity) {
        auto conn = store_pool(store_).acquire();
        conn->prepare("INSERT INTO mailbox_sync_state(account_id, mailbox, initialized_at, highest_uid, uid_validity) "
                      "VALUES (?, 'INBOX', '2024-01-01T00:00:00+00:00', ?, ?)")
            .bind_all(a(), highest_uid, validity)
            .run();
    }
    // Records a catalogue UIDVALIDITY for INBOX. The tests compare it with the server value passed
    // to prepare_mailbox_sync.
    void catalog(std::int64_t validity) {
        exec("INSERT INTO mailbox_catalog_state(account_id, mailbox, remote_name, uid_validity, updated_at) VALUES ('" +
             a() + "', 'INBOX', 'INBOX', " + std::to_string(validity) + ", '2024-01-01T00:00:00+00:00')");
    }
    // A message with a cached body, a starred copy and attachment rows.
    void message_with_derived_rows(int uid) {
        const std::string id = stable_message_id(account_, "INBOX", uid);
        MailSummary m;
        m.id = id;
        m.account_id = a();
        m.mailbox = "INBOX";
        m.uid = uid;
        m.thread_id = id;
        m.from_address = "f@example.com";
        m.content_state = "headers_only";
        // The message row is upserted first so the derived rows inserted next refer to an existing
        // message.
        store_.upsert_catalog_messages({m});
        exec("INSERT INTO message_content_cache(message_id, content_state, body_text, attachments_json, byte_size, "
             "last_accessed) VALUES ('" + id + "', 'complete', 'b', '[]', 1, 1)");
        exec("INSERT INTO starred_message_bodies(message_id, body_text, cached_at) VALUES ('" + id +
             "', 'b', '2024-01-01T00:00:00+00:00')");
        exec("INSERT INTO starred_attachment_metadata(id, message_id, filename, mime_type, size_bytes) VALUES ('" + id +
             ":s', '" + id + "', 'f', 'text/plain', 1)");
        exec("INSERT INTO attachments(id, message_id, filename, mime_type, size_bytes, data) VALUES ('" + id + ":a', '" +
             id + "', 'f', 'text/plain', 1, x'00')");
    }
    // One number for all four derived tables. A result of 0 means a reset cleared every one of
    // them.
    std::int64_t derived_rows() {
        return count("SELECT (SELECT COUNT(*) FROM message_content_cache) + (SELECT COUNT(*) FROM "
                     "starred_message_bodies) + (SELECT COUNT(*) FROM starred_attachment_metadata) + (SELECT COUNT(*) "
                     "FROM attachments)");
    }
    // Returns nullopt both when the account has no sync-state row and when the column is NULL.
    // Only the first row found is read.
    std::optional<std::int64_t> stored_validity() {
        auto conn = store_pool(store_).acquire();
        auto st = conn->prepare("SELECT uid_validity FROM mailbox_sync_state WHERE account_id = ?");
        st.bind_all(a());
        if (!st.step()) return std::nullopt;
        return st.get<std::optional<std::int64_t>>(0);
    }

    // Members are initialised in declaration order. dir_ must come before store_, whose
    // initialiser opens a file under dir_.path().
    test::TempDir dir_{"pelso-inbox-state"};
    Store store_;
    Uuid account_ = Uuid::new_v4();
};

// With no sync-state row, a server value of 7 neither creates a row nor yields a highest UID.
TEST_F(InboxState, WithoutAnyStateNothingIsWrittenAndNoHighestUidIsTrusted) {
    auto prep = store_.prepare_mailbox_sync(account_, "INBOX", 7);
    EXPECT_EQ(prep.highest_uid, std::nullopt);
    EXPECT_FALSE(prep.reset);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_sync_state"), 0);
}

// The state has no UIDVALIDITY, but the catalogue's 7 equals the server's 7. The mailbox counts as
// unchanged: 7 is written into the state and 120 is trusted.
TEST_F(InboxState, AnUnchangedUidValidityFillsAMissingValueAndKeepsTheHighestUid) {
    sync_state(120, std::nullopt);
    catalog(7);
    auto prep = store_.prepare_mailbox_sync(account_, "INBOX", 7);
    EXPECT_EQ(prep.highest_uid, 120u);
    EXPECT_FALSE(prep.reset);
    EXPECT_EQ(stored_validity(), 7);
}

// NULL, 4294967296 (one past the largest 32-bit UID) and -1 are all rejected without a reset. Each
// case deletes the previous state row first. Next, 4294967295, the largest UID, is accepted.
TEST_F(InboxState, TheHighestUidIsTrustedOnlyWithinTheUidRange) {
    const std::optional<std::int64_t> cases[] = {std::nullopt, 4294967296LL, -1};
    for (auto highest : cases) {
        exec("DELETE FROM mailbox_sync_state");
        sync_state(highest, 7);
        auto prep = store_.prepare_mailbox_sync(account_, "INBOX", 7);
        EXPECT_EQ(prep.highest_uid, std::nullopt) << (highest ? std::to_string(*highest) : "NULL");
        EXPECT_FALSE(prep.reset);
    }
    exec("DELETE FROM mailbox_sync_state");
    sync_state(4294967295LL, 7);
    EXPECT_EQ(store_.prepare_mailbox_sync(account_, "INBOX", 7).highest_uid, 4294967295u);
}

// A nullopt server value still trusts the stored highest UID of 5, but writes no UIDVALIDITY.
TEST_F(InboxState, WithoutAServerValueNothingIsRecorded) {
    sync_state(5, std::nullopt);
    auto prep = store_.prepare_mailbox_sync(account_, "INBOX", std::nullopt);
    EXPECT_EQ(prep.highest_uid, 5u);
    EXPECT_FALSE(prep.reset);
    EXPECT_EQ(stored_validity(), std::nullopt);
}

// The catalogue holds 7 and the server reports 8, so prep.reset is true and no highest UID is
// returned. Derived data, snapshot generations and failures are cleared, while the messages row
// stays. The stored highest_uid stays 120, UIDVALIDITY stays NULL rather than becoming 8, and the
// catalogue keeps 7.
TEST_F(InboxState, AChangedUidValidityClearsDerivedDataButKeepsRowsAndSyncState) {
    sync_state(120, std::nullopt);
    catalog(7);
    message_with_derived_rows(3);
    store_.begin_mailbox_snapshot(account_, "INBOX", "INBOX", 7, 1, 4, std::nullopt);
    store_.record_mailbox_sync_failure(account_, "INBOX", 3, "metadata", "boom");

    auto prep = store_.prepare_mailbox_sync(account_, "INBOX", 8);
    EXPECT_EQ(prep.highest_uid, std::nullopt);
    EXPECT_TRUE(prep.reset);
    EXPECT_EQ(derived_rows(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_generations"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_sync_failures"), 0);
    EXPECT_EQ(stored_validity(), std::nullopt);
    EXPECT_EQ(count("SELECT highest_uid FROM mailbox_sync_state"), 120);
    EXPECT_EQ(count("SELECT uid_validity FROM mailbox_catalog_state"), 7);
}

// The stored 7 differs from the server's 8, so a reset is reported and derived rows are cleared.
// The generation begun for 8 and its recorded failure survive, and the stored UIDVALIDITY remains
// 7.
TEST_F(InboxState, AResetAgainDuringAReplacementKeepsItsGenerationAndFailures) {
    sync_state(120, 7);
    message_with_derived_rows(3);
    auto replacement = store_.begin_mailbox_snapshot(account_, "INBOX", "INBOX", 8, 1, 9, std::nullopt);
    store_.record_mailbox_sync_failure(account_, "INBOX", 5, "metadata", "boom");

    auto prep = store_.prepare_mailbox_sync(account_, "INBOX", 8);
    EXPECT_TRUE(prep.reset);
    EXPECT_EQ(derived_rows(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_generations WHERE generation = '" + replacement + "'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_sync_failures"), 1);
    EXPECT_EQ(stored_validity(), 7);
}

}  // namespace

namespace {

// Two processes that resume one generation: the second empties the inventory before staging it again,
// and the first must not apply the emptied inventory, which would delete every row of the mailbox.
TEST_F(InboxState, AGenerationWhoseInventoryWasEmptiedByAnotherRunIsNotApplied) {
    message_with_derived_rows(1);
    message_with_derived_rows(2);
    auto first = store_.begin_mailbox_snapshot(account_, "INBOX", "INBOX", 7, 2, 3, std::nullopt);
    store_.stage_mailbox_snapshot_page(account_, "INBOX", first, {{1, true, false}, {2, false, false}});
    // Beginning again with the same arguments resumes the first run's generation instead of
    // opening a new one.
    auto second = store_.begin_mailbox_snapshot(account_, "INBOX", "INBOX", 7, 2, 3, std::nullopt);
    ASSERT_EQ(second, first);
    // Stands for the second run restaging only UID 2, which leaves UID 1 missing from the
    // inventory.
    store_.stage_mailbox_snapshot_page(account_, "INBOX", first, {{2, false, false}});

    try {
        finalize_mailbox_snapshot_inner(store_, account_, "INBOX", first, SnapshotReplacementMode::None,
                                        SnapshotHighestUid::LargestStaged(), true);
        FAIL() << "an incomplete inventory was applied";
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(), "mailbox snapshot inventory is incomplete");
    }
    // The refused finalize deletes nothing and keeps the generation, so it can be completed later.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_generations"), 1);

    // Once UID 1 is staged again the inventory is whole. UID 1, staged with its first flag set,
    // ends up as the only read row.
    store_.stage_mailbox_snapshot_page(account_, "INBOX", first, {{1, true, false}});
    EXPECT_EQ(finalize_mailbox_snapshot_inner(store_, account_, "INBOX", first, SnapshotReplacementMode::None,
                                              SnapshotHighestUid::LargestStaged(), true),
              0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE is_read = 1"), 1);
}

}  // namespace
