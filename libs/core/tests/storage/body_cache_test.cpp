/*
 * Exercises the store's message-body cache and its separate starred-body copies through a shared
 * StoreFixture. Tests seed messages with the BodyCache helpers and write bodies with
 * cache_message_content or its budgeted variant. They then read the bodies back through
 * cached_message_content, or inspect message_content_cache and starred_message_bodies with raw
 * SQL. Entry sizes come from cache_entry_byte_size, and body_of_size builds entries of an exact
 * byte size so that budget and eviction boundaries can be hit precisely. The last test runs each
 * operation while a second connection holds a write transaction, and checks that the operation
 * waits for the commit instead of failing.
 */
#include "store_fixture.hpp"

#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso;
using namespace pelso::test;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace {

// Only id and presentation vary between attachments. message_id is a placeholder: the hit test
// expects each returned attachment to carry the cached message's id instead.
Attachment attachment(std::string id, AttachmentPresentation presentation) {
    Attachment a;
    a.id = std::move(id);
    a.message_id = "parsed-elsewhere";
    a.filename = "file.pdf";
    a.mime_type = "application/pdf";
    a.size_bytes = 1234;
    a.presentation = presentation;
    return a;
}

// A body whose entry size is exactly `bytes` (no HTML, no attachments: the list counts as "[]").
CachedMessageContent body_of_size(std::int64_t bytes) {
    CachedMessageContent c;
    // Subtracts the 2 bytes that the empty attachment list "[]" contributes. For example,
    // body_of_size(100) gives 98 'x' characters plus 2 bytes, which is 100. Callers pass at least
    // 2.
    c.body_text = std::string(static_cast<size_t>(bytes - 2), 'x');
    return c;
}

// gtest builds a new fixture for each test, so each test gets its own account and a uid counter
// that gives every inserted message a distinct uid.
class BodyCache : public ::testing::Test, public StoreFixture {
protected:
    Uuid account = add_account();
    std::int64_t next_uid = 1;

    // Inserts a message with the next uid and returns the id the store assigned. The mailbox,
    // received time and flag feed the eviction protection rules and the flagged-message skip.
    std::string message(const std::string& mailbox, Timestamp received, bool flagged = false) {
        Msg m;
        m.mailbox = mailbox;
        m.uid = next_uid++;
        m.received_at = received;
        m.is_flagged = flagged;
        return insert(account, m);
    }
    // Reads message_content_cache directly, sorted by id, instead of calling
    // cached_message_content. This way, inspecting the cache does not change access order or
    // trigger discards.
    std::vector<std::string> cached_ids() {
        std::vector<std::string> ids;
        auto conn = store_pool(store).acquire();
        auto stmt = conn->prepare("SELECT message_id FROM message_content_cache ORDER BY message_id");
        while (stmt.step()) ids.push_back(stmt.get<std::string>("message_id"));
        return ids;
    }
};

TEST(CacheEntryByteSize, SumsTheUtf8LengthsOfTheTextsAndTheAttachmentList) {
    // The byte total is 3 + 9 + 3 + 2 = 17. The escape inside the HTML is two bytes, so "<p>", the
    // two bytes and "</p>" come to 9. Lengths are counted in bytes, not characters.
    EXPECT_EQ(cache_entry_byte_size("abc", std::string("<p>\xC3\xA9</p>"), std::string("web"), "[]"), 3 + 9 + 3 + 2);
    // Absent html and unsubscribe values add nothing, so an empty body still costs the 2 bytes of
    // "[]".
    EXPECT_EQ(cache_entry_byte_size("", std::nullopt, std::nullopt, "[]"), 2);
}

TEST_F(BodyCache, AHitReturnsTheStoredBodyWithOnlyTheOfferedAttachments) {
    auto id = message("INBOX", days_ago(1));
    CachedMessageContent c;
    c.body_text = "text";
    c.body_html = "<p>html</p>";
    c.unsubscribe_kind = "one_click";
    // One attachment for each presentation. Only the Downloadable and Both entries come back on a
    // hit, in their original order.
    c.attachments = {attachment("a1", AttachmentPresentation::Downloadable),
                     attachment("a2", AttachmentPresentation::Embedded),
                     attachment("a3", AttachmentPresentation::Both),
                     attachment("a4", AttachmentPresentation::Unknown)};
    store.cache_message_content(id, c, false);

    auto hit = store.cached_message_content(id);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->body_text, "text");
    EXPECT_EQ(hit->body_html, "<p>html</p>");
    EXPECT_EQ(hit->unsubscribe_kind, "one_click");
    ASSERT_EQ(hit->attachments.size(), 2u);
    EXPECT_EQ(hit->attachments[0].id, "a1");
    EXPECT_EQ(hit->attachments[1].id, "a3");
    for (const auto& a : hit->attachments) EXPECT_EQ(a.message_id, id);
    // An id with no cached row gives an empty result rather than an error.
    EXPECT_FALSE(store.cached_message_content("unknown-id"));
}

TEST_F(BodyCache, TheBudgetBoundaryIsInclusive) {
    auto id = message("INBOX", days_ago(1));
    // The entry size equals the budget of 100 exactly. It is stored, and its byte_size column
    // records 100.
    store.cache_message_content_with_budget(id, body_of_size(100), false, 100);
    EXPECT_THAT(cached_ids(), ElementsAre(id));
    EXPECT_EQ(count("SELECT byte_size FROM message_content_cache"), 100);

    // One byte over: not cached, and the earlier entry goes too.
    store.cache_message_content_with_budget(id, body_of_size(101), false, 100);
    // Checks that the whole table is empty, not just that the new entry is missing.
    EXPECT_TRUE(cached_ids().empty());
}

TEST_F(BodyCache, FlaggedAndUnknownMessagesAreNeverCached) {
    auto id = message("INBOX", days_ago(1));
    store.cache_message_content(id, body_of_size(10), false);
    // Flags every message row directly, bypassing the store.
    exec("UPDATE messages SET is_flagged = 1");
    // A cached message that became flagged misses, and its row stays.
    EXPECT_FALSE(store.cached_message_content(id));
    EXPECT_EQ(cached_ids().size(), 1u);
    // Writing for a flagged message removes the old row.
    store.cache_message_content(id, body_of_size(10), false);
    EXPECT_TRUE(cached_ids().empty());

    exec("UPDATE messages SET is_flagged = 0");
    // When the third argument is true, nothing is cached, even for an unflagged message.
    store.cache_message_content(id, body_of_size(10), true);
    EXPECT_TRUE(cached_ids().empty());
    // A message id with no messages row stores nothing.
    store.cache_message_content("unknown-id", body_of_size(10), false);
    EXPECT_TRUE(cached_ids().empty());
}

TEST_F(BodyCache, CorruptOrUnpresentedAttachmentListsAreDiscardedOnRead) {
    auto corrupt = message("INBOX", days_ago(1));
    auto unknown = message("INBOX", days_ago(1));
    auto good = message("INBOX", days_ago(1));
    for (const auto& id : {corrupt, unknown, good}) store.cache_message_content(id, body_of_size(10), false);
    // Truncated JSON, so the attachment list cannot be parsed.
    exec("UPDATE message_content_cache SET attachments_json = '[{\"id\":' WHERE message_id = '" + corrupt + "'");
    // Valid JSON whose entry has is_inline and is_potentially_unsafe fields but no presentation
    // field.
    exec("UPDATE message_content_cache SET attachments_json = '[{\"id\":\"x\",\"message_id\":\"m\",\"filename\":\"f\","
         "\"mime_type\":\"t\",\"size_bytes\":1,\"is_inline\":false,\"is_potentially_unsafe\":false}]' "
         "WHERE message_id = '" + unknown + "'");
    // Read twice. The first read misses and discards the row; the second read still misses, with
    // no row left.
    EXPECT_FALSE(store.cached_message_content(corrupt));
    EXPECT_FALSE(store.cached_message_content(corrupt));
    EXPECT_FALSE(store.cached_message_content(unknown));
    EXPECT_TRUE(store.cached_message_content(good));
    // Only the good row remains: reading the corrupt and unknown entries deleted their rows.
    EXPECT_THAT(cached_ids(), ElementsAre(good));
}

// Budget of five 10-byte entries. Unprotected rows go first, least recently used first; rows of
// INBOX, Sent and Archive received within 30 days go last; starred copies are never touched.
TEST_F(BodyCache, EvictionTakesUnprotectedRowsFirstInAccessOrder) {
    // Five 10-byte entries fill this budget exactly.
    constexpr std::int64_t kBudget = 50;
    auto cache = [&](const std::string& id) { store.cache_message_content_with_budget(id, body_of_size(10), false, kBudget); };

    auto inbox_recent = message("INBOX", days_ago(1));
    auto sent_29_days = message("Sent", days_ago(29));
    auto archive_recent = message("Archive", days_ago(2));
    auto inbox_31_days = message("INBOX", days_ago(31));
    // A mailbox named "Sent::Work" does not match Sent, so this row is unprotected even though it
    // is recent.
    auto namespaced_sent = message("Sent::Work", days_ago(1));
    auto other_box = message("Receipts", days_ago(1));
    // Flagged and 40 days old. Its body goes to starred_message_bodies, outside the budgeted
    // table.
    auto starred = message("INBOX", days_ago(40), true);
    CachedMessageContent star_body;
    // 500 bytes, ten times the budget, yet this entry survives every eviction below.
    star_body.body_text = std::string(500, 's');
    ASSERT_TRUE(store.cache_starred_message_content(starred, star_body));

    // Protected rows are written first, so they have the smallest counters.
    for (const auto& id : {inbox_recent, sent_29_days, archive_recent, inbox_31_days, namespaced_sent})
        cache(id);
    // 5 × 10 = 50 bytes, exactly at the budget, so nothing is evicted yet.
    EXPECT_EQ(cached_ids().size(), 5u);
    // Reading makes inbox_31_days the most recent unprotected row.
    ASSERT_TRUE(store.cached_message_content(inbox_31_days));

    // 60 bytes against 50, so one row goes. The unprotected rows are namespaced_sent,
    // inbox_31_days (just read) and other_box (just written). namespaced_sent has the oldest
    // access, so it is evicted.
    cache(other_box);  // six rows: the least recent unprotected one goes
    EXPECT_THAT(cached_ids(), UnorderedElementsAreArray({inbox_recent, sent_29_days, archive_recent, inbox_31_days,
                                                         other_box}));

    // A large old entry evicts every unprotected row and then itself; the protected rows stay.
    auto big_old = message("Old", days_ago(400));
    // 50 + 35 = 85 bytes. Evicting inbox_31_days and other_box leaves 65. The new 35-byte entry
    // then goes too, leaving the three protected rows at 30 bytes.
    store.cache_message_content_with_budget(big_old, body_of_size(35), false, kBudget);
    EXPECT_THAT(cached_ids(), UnorderedElementsAreArray({inbox_recent, sent_29_days, archive_recent}));

    // The starred table keeps its one full-length row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM starred_message_bodies"), 1);
    EXPECT_EQ(count("SELECT length(body_text) FROM starred_message_bodies"), 500);
}

TEST_F(BodyCache, ATotalExactlyAtTheBudgetEvictsNothing) {
    auto a = message("Receipts", days_ago(1));
    auto b = message("Receipts", days_ago(1));
    // 30 + 20 = 50, equal to the budget, so both rows stay.
    store.cache_message_content_with_budget(a, body_of_size(30), false, 50);
    store.cache_message_content_with_budget(b, body_of_size(20), false, 50);
    EXPECT_EQ(cached_ids().size(), 2u);
}

TEST_F(BodyCache, StarredCopiesAreWrittenOnlyForFlaggedMessagesAndReplacedWhole) {
    auto flagged = message("INBOX", days_ago(1), true);
    auto unflagged = message("INBOX", days_ago(1));
    CachedMessageContent c;
    c.body_text = "kept";
    c.body_html = "<b>kept</b>";
    c.unsubscribe_kind = "web";
    // Attachment ids are derived from the flagged message's id. Only the Both attachment is
    // expected in the starred metadata.
    c.attachments = {attachment(flagged + ":mime-v1:2", AttachmentPresentation::Both),
                     attachment(flagged + ":mime-v1:3", AttachmentPresentation::Embedded)};
    ASSERT_TRUE(store.cache_starred_message_content(flagged, c));
    // Concatenates the columns so that one query checks the body, the html and the stored version
    // together.
    EXPECT_EQ(text("SELECT body_text || '|' || body_html || '|' || attachment_presentation_version FROM "
                   "starred_message_bodies"),
              "kept|<b>kept</b>|3");
    // The presentation is stored as the lowercase text "both"; the Embedded attachment is absent.
    EXPECT_EQ(text("SELECT message_id || '|' || presentation FROM starred_attachment_metadata"), flagged + "|both");
    EXPECT_EQ(count("SELECT COUNT(*) FROM starred_attachment_metadata"), 1);

    // An unflagged or unknown message gets nothing, and an existing copy stays as it was.
    exec("INSERT INTO starred_message_bodies(message_id, body_text, body_html, attachment_presentation_version, "
         "cached_at) VALUES ('" + unflagged + "', 'old', NULL, 3, '2024-01-01T00:00:00+00:00')");
    EXPECT_FALSE(store.cache_starred_message_content(unflagged, c));
    EXPECT_FALSE(store.cache_starred_message_content("unknown-id", c));
    EXPECT_EQ(text("SELECT body_text FROM starred_message_bodies WHERE message_id = '" + unflagged + "'"), "old");

    // A rewrite with no attachments removes the attachment rows.
    c.attachments.clear();
    c.body_text = "new";
    ASSERT_TRUE(store.cache_starred_message_content(flagged, c));
    // The rewrite replaces the whole copy: the attachment row from the first write is deleted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM starred_attachment_metadata"), 0);
    EXPECT_EQ(text("SELECT body_text FROM starred_message_bodies WHERE message_id = '" + flagged + "'"), "new");
}

// Reading then writing in one transaction must take the write lock first: a deferred transaction that
// read while another connection held the lock fails with "database is locked" once that one commits.
TEST_F(BodyCache, ReadsAndStarredWritesWaitForAnotherWriterInsteadOfFailing) {
    auto cached = message("INBOX", days_ago(1));
    auto flagged = message("INBOX", days_ago(1), true);
    // Seeds a cached row so that the read can hit and the cache write replaces an existing entry.
    store.cache_message_content(cached, body_of_size(10), false);

    // Each operation runs against its own blocking writer; the name labels any failure.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"cache read", [&] { EXPECT_TRUE(store.cached_message_content(cached)); }},
        {"starred write", [&] { EXPECT_TRUE(store.cache_starred_message_content(flagged, body_of_size(10))); }},
        {"cache write", [&] { store.cache_message_content(cached, body_of_size(12), false); }},
    };
    for (const auto& [name, operation] : operations) {
        std::promise<void> locked;
        // The writer opens its own connection to the same database file and holds an immediate
        // transaction, which takes the write lock at once, for 300 ms.
        std::thread writer([&] {
            db::Connection other(db_path().string(), db::Connection::Options{});
            db::Transaction tx(other, db::Transaction::Kind::Immediate);
            // A write inside the transaction keeps the lock held until the commit.
            other.exec("INSERT OR REPLACE INTO app_meta(key, value) VALUES ('test_writer', 'x')");
            // Signals only after the lock is held, so the operation below is guaranteed to start
            // while it is taken.
            locked.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            tx.commit();
        });
        locked.get_future().wait();
        try {
            // The operation should block until the writer commits. An Error is reported with the
            // operation's name instead of ending the loop.
            operation();
        } catch (const Error& e) {
            ADD_FAILURE() << name << ": " << e.full_message();
        }
        // Joining before the next iteration keeps writers from overlapping and keeps the captured
        // promise alive while the thread uses it.
        writer.join();
    }
}

}  // namespace
