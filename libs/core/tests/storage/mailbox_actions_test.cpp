// Recording mailbox actions in the store: tombstones, re-keying a row to its new place (dropping what
// hangs on its old id and whatever stood at the destination) and deleting rows.

#include "store_fixture.hpp"

#include "pelso/storage/persistence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso;
using namespace pelso::test;

namespace {

// Each test gets a new StoreFixture with one account added while the fixture is built. The helpers
// count rows by raw SQL keyed on that account, so they see only what the store wrote for it.
class MailboxActionStore : public ::testing::Test, public StoreFixture {
protected:
    Uuid account = add_account();

    // The id the store gives the message at this mailbox and UID. The first test checks that it
    // has the form account:mailbox:uid.
    std::string id(const std::string& mailbox, std::uint32_t uid) { return stable_message_id(account, mailbox, uid); }

    // Counts message rows at exactly this place. A result of 0 means the row was deleted or
    // re-keyed away.
    std::int64_t rows(const std::string& mailbox, std::uint32_t uid) {
        return count("SELECT COUNT(*) FROM messages WHERE account_id = '" + account.to_string() + "' AND mailbox = '" +
                     mailbox + "' AND uid = " + std::to_string(uid));
    }
    // Counts tombstones for one place. Every test expects exactly one per acted-on place, even
    // after an action is repeated.
    std::int64_t tombstones(const std::string& mailbox, std::uint32_t uid) {
        return count("SELECT COUNT(*) FROM mailbox_action_tombstones WHERE account_id = '" + account.to_string() +
                     "' AND mailbox = '" + mailbox + "' AND uid = " + std::to_string(uid));
    }
    // Sums the rows keyed by one message id in four tables: cached content, starred body, starred
    // attachment metadata and fetch claims. Attachments are counted separately because they follow
    // a moved row instead of being dropped.
    std::int64_t hanging_on(const std::string& message_id) {
        std::int64_t n = 0;
        for (const char* table : {"message_content_cache", "starred_message_bodies", "starred_attachment_metadata",
                                  "message_content_fetches"})
            n += count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE message_id = '" + message_id + "'");
        return n;
    }

    // A row with a cached body, a starred copy with its attachment list, a fetch claim and an attachment.
    std::string insert_with_copies(const std::string& mailbox, std::uint32_t uid, const std::string& body) {
        // The subject is set to the body text so a test can tell, by subject, which source row
        // ended up at the destination. Category and read flag are set so a move can be checked to
        // carry them over.
        Msg m;
        m.mailbox = mailbox;
        m.uid = uid;
        m.subject = body;
        m.category = "people";
        m.is_read = true;
        std::string message = insert(account, m);
        CachedMessageContent content;
        content.body_text = body;
        store.cache_message_content(message, content, false);
        exec("INSERT INTO starred_message_bodies(message_id, body_text, body_html, attachment_presentation_version, "
             "cached_at) VALUES ('" + message + "', 'starred " + body + "', NULL, 3, '2024-01-01T00:00:00+00:00')");
        exec("INSERT INTO starred_attachment_metadata(id, message_id, filename, mime_type, size_bytes) VALUES ('" +
             message + ":s', '" + message + "', 'a.pdf', 'application/pdf', 1)");
        exec("INSERT INTO message_content_fetches(message_id, claimed_at, claim_owner) VALUES ('" + message +
             "', '2024-01-01T00:00:00+00:00', 'someone')");
        exec("INSERT INTO attachments(id, message_id, filename, mime_type, size_bytes, data) VALUES ('" + message +
             ":a', '" + message + "', 'a.pdf', 'application/pdf', 1, x'00')");
        return message;
    }

    // A headers-only summary under the stable id of the place, as a later sync would deliver it.
    // It is used to check whether a tombstone keeps the row from coming back.
    MailSummary record(const std::string& mailbox, std::uint32_t uid) {
        MailSummary m;
        m.id = id(mailbox, uid);
        m.account_id = account.to_string();
        m.mailbox = mailbox;
        m.uid = uid;
        m.thread_id = m.id;
        m.subject = "synced again";
        m.from_address = "sender@example.com";
        m.received_at = now_utc();
        m.content_state = std::string(kContentHeadersOnly);
        return m;
    }
    // Upserts one summary through the catalogue path, standing for a sync of that place.
    void sync_in(const MailSummary& m) { store.upsert_catalog_messages({m}); }
};

// The source place is tombstoned and its row is re-keyed to Archive:7, keeping subject, category
// and read flag. Every derived copy is gone under both the old and the new id, and only the
// attachment row moves along.
TEST_F(MailboxActionStore, MoveWithDestinationUidRekeysTheRowAndDropsItsCopies) {
    std::string source = insert_with_copies("INBOX", 42, "mine");

    store.move_message(account, "INBOX", 42, "Archive", 7);

    EXPECT_EQ(tombstones("INBOX", 42), 1);
    EXPECT_EQ(rows("INBOX", 42), 0);
    auto moved = store.message(id("Archive", 7));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->id, account.to_string() + ":Archive:7");
    EXPECT_EQ(moved->mailbox, "Archive");
    EXPECT_EQ(moved->uid, 7);
    EXPECT_EQ(moved->subject, "mine");
    EXPECT_EQ(moved->category, "people");
    EXPECT_TRUE(moved->is_read);
    EXPECT_EQ(hanging_on(source), 0);
    EXPECT_EQ(hanging_on(moved->id), 0);
    EXPECT_FALSE(store.cached_message_content(moved->id));
    // Attachment rows follow the row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE message_id = '" + moved->id + "'"), 1);
}

// The moved row takes the occupant's id, since both derive from Trash:7. None of the occupant's
// cached body, starred copy or fetch claim may attach to it. Of the two attachment rows only one
// is left.
TEST_F(MailboxActionStore, RekeyedRowNeverShowsTheBodyOfTheRowThatStoodAtTheDestination) {
    insert_with_copies("INBOX", 42, "mine");
    std::string occupant = insert_with_copies("Trash", 7, "old occupant");
    ASSERT_TRUE(store.cached_message_content(occupant));

    store.move_message(account, "INBOX", 42, "Trash", 7);

    EXPECT_EQ(rows("Trash", 7), 1);
    auto moved = store.message(occupant);  // the same id as the old occupant's
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->subject, "mine");
    EXPECT_EQ(moved->body_text, "");
    EXPECT_FALSE(store.cached_message_content(occupant));
    EXPECT_EQ(hanging_on(occupant), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
}

// Without a destination UID the row, its attachments and its cache are deleted. A later sync of
// INBOX 42 is refused because of the tombstone. A sync of the real destination place, Archive 9,
// is accepted.
TEST_F(MailboxActionStore, WithoutDestinationUidTheRowGoesAndOnlyTheDestinationSyncBringsItBack) {
    insert_with_copies("INBOX", 42, "mine");

    store.move_message(account, "INBOX", 42, "Archive", std::nullopt);

    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_content_cache"), 0);
    sync_in(record("INBOX", 42));
    sync_in(record("Archive", 9));
    EXPECT_EQ(rows("INBOX", 42), 0);
    EXPECT_EQ(rows("Archive", 9), 1);
}

// An empty destination mailbox means permanent deletion. The UID 5 is ignored, so no row appears
// at uid 5, and the neighbouring INBOX 43 row is untouched.
TEST_F(MailboxActionStore, PermanentDeletionRemovesTheRowWhateverUidIsPassed) {
    insert_with_copies("INBOX", 42, "mine");
    insert_with_copies("INBOX", 43, "other");

    store.move_message(account, "INBOX", 42, "", 5);

    EXPECT_EQ(rows("INBOX", 42), 0);
    EXPECT_EQ(rows("INBOX", 43), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE uid = 5"), 0);
    EXPECT_EQ(tombstones("INBOX", 42), 1);
    sync_in(record("INBOX", 42));
    EXPECT_EQ(rows("INBOX", 42), 0);
}

// The pre-existing tombstone is replaced rather than duplicated: the count stays 1 and its
// created_at changes. Acting on a place that has no messages row raises no error.
TEST_F(MailboxActionStore, RepeatingAnActionReplacesTheTombstoneAndAMissingRowIsNoFailure) {
    exec("INSERT INTO mailbox_action_tombstones(account_id, mailbox, uid, created_at) VALUES ('" +
         account.to_string() + "', 'INBOX', 42, '2000-01-01T00:00:00+00:00')");
    store.move_message(account, "INBOX", 42, "Trash", 3);
    EXPECT_EQ(tombstones("INBOX", 42), 1);
    EXPECT_NE(text("SELECT created_at FROM mailbox_action_tombstones"), "2000-01-01T00:00:00+00:00");
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

// A deleted-account tombstone makes the move throw. Because the whole move is one transaction, the
// row, its cache and the absence of any tombstone all remain as they were.
TEST_F(MailboxActionStore, RemovedAccountFailsTheWholeTransaction) {
    insert_with_copies("INBOX", 42, "mine");
    exec("INSERT INTO deleted_account_tombstones(account_id, deleted_at) VALUES ('" + account.to_string() +
         "', '2024-01-01T00:00:00+00:00')");
    try {
        store.move_message(account, "INBOX", 42, "Archive", 7);
        FAIL() << "expected a failure";
    } catch (const Error& e) {
        EXPECT_THAT(e.full_message(), ::testing::HasSubstr("account was removed"));
    }
    EXPECT_EQ(rows("INBOX", 42), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_action_tombstones"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_content_cache"), 1);
}

// Four entries give three distinct places. The duplicate INBOX 5 and the row-less Spam 1 each get
// exactly one tombstone. Only one row survives: the occupant's id now carries the INBOX copy's
// subject, the Archive copy is gone, and every cached body is cleared.
TEST_F(MailboxActionStore, SeveralPlacesOfOneMessageBecomeOneTrashRow) {
    insert_with_copies("INBOX", 5, "inbox copy");
    insert_with_copies("Archive", 9, "archive copy");
    std::string occupant = insert_with_copies("Trash", 3, "old occupant");

    store.move_messages_to_destination(account, {{"Spam", 1}, {"INBOX", 5}, {"Archive", 9}, {"INBOX", 5}}, "Trash",
                                         3);

    for (auto [mailbox, uid] : {std::pair<std::string, std::uint32_t>{"Spam", 1}, {"INBOX", 5}, {"Archive", 9}})
        EXPECT_EQ(tombstones(mailbox, uid), 1) << mailbox;
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
    auto moved = store.message(occupant);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->subject, "inbox copy");
    EXPECT_EQ(hanging_on(occupant), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_content_cache"), 0);
}

// With no destination UID both source rows are deleted. The unrelated Trash 3 row stays, leaving a
// count of 1.
TEST_F(MailboxActionStore, SeveralPlacesWithoutDestinationUidOrWithoutRows) {
    insert_with_copies("INBOX", 5, "inbox copy");
    insert_with_copies("Archive", 9, "archive copy");
    insert_with_copies("Trash", 3, "unrelated");
    store.move_messages_to_destination(account, {{"INBOX", 5}, {"Archive", 9}}, "Trash", std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(rows("Trash", 3), 1);

    // No stored place: only the tombstones, and the row at the destination is left alone.
    store.move_messages_to_destination(account, {{"INBOX", 6}}, "Trash", 3);
    EXPECT_EQ(tombstones("INBOX", 6), 1);
    EXPECT_EQ(rows("Trash", 3), 1);
    // Worked count: INBOX 5 and Archive 9 from the first call plus INBOX 6 make 3. The empty call
    // after this adds none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_action_tombstones"), 3);

    store.move_messages_to_destination(account, {}, "Trash", 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_action_tombstones"), 3);
}

}  // namespace
