/*
 * Tests the store's per-mailbox record of UIDs whose sync failed. It also tests two listings of
 * message rows needing rework: snippets stored as base64-encoded HTML, and rows whose recipient
 * headers were never scanned. The test class adds a second account that shadows the fixture's own
 * `account` field, so every call here uses that new id. Failures are written through the store's
 * API and message rows through `insert`, while `exec` forces states the API refuses, such as an
 * out-of-range UID.
 */
#include "store_fixture.hpp"

#include "pelso/support/base64.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso;
using namespace pelso::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

class SyncFailures : public ::testing::Test, public StoreFixture {
protected:
    Uuid account = add_account();
};

TEST_F(SyncFailures, RetryOrderIsOldestFailureFirstAndRecordingAgainMovesToTheBack) {
    // Recording UID 12 a second time replaces its stage and error and moves it behind UID 7,
    // because the order follows the last update.
    store.record_mailbox_sync_failure(account, "INBOX", 12, "metadata", "first");
    store.record_mailbox_sync_failure(account, "INBOX", 7, "snippet", "second");
    store.record_mailbox_sync_failure(account, "INBOX", 12, "snippet", "third");
    store.record_mailbox_sync_failure(account, "Archive", 3, "metadata", "other mailbox");
    EXPECT_THAT(store.mailbox_sync_failure_uids(account, "INBOX"), ElementsAre(7u, 12u));
    // One row per UID, holding the latest stage and error.
    EXPECT_EQ(text("SELECT stage || '/' || error FROM mailbox_sync_failures WHERE uid = 12"), "snippet/third");

    // Failures recorded at the same instant come in ascending UID order.
    exec("UPDATE mailbox_sync_failures SET updated_at = '2024-01-01T00:00:00+00:00'");
    EXPECT_THAT(store.mailbox_sync_failure_uids(account, "INBOX"), ElementsAre(7u, 12u));
    // An account with no failures gives an empty list, not an error.
    EXPECT_THAT(store.mailbox_sync_failure_uids(Uuid::new_v4(), "INBOX"), IsEmpty());
}

TEST_F(SyncFailures, ClearRemovesOnlyThatUidAndAcceptsUnknownUids) {
    store.record_mailbox_sync_failure(account, "INBOX", 5, "metadata", "x");
    store.record_mailbox_sync_failure(account, "INBOX", 6, "metadata", "x");
    store.clear_mailbox_sync_failure(account, "INBOX", 5);
    // Clearing UID 99, which is unknown, and UID 0, which `record` refuses, is accepted without
    // error.
    store.clear_mailbox_sync_failure(account, "INBOX", 99);
    store.clear_mailbox_sync_failure(account, "INBOX", 0);
    EXPECT_THAT(store.mailbox_sync_failure_uids(account, "INBOX"), ElementsAre(6u));
}

TEST_F(SyncFailures, RefusesUidZeroAndRowsOfMissingAccounts) {
    try {
        store.record_mailbox_sync_failure(account, "INBOX", 0, "metadata", "x");
        FAIL() << "UID 0 was recorded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "mailbox sync failure contains UID 0");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_sync_failures"), 0);

    Uuid removed = Uuid::new_v4();
    // A tombstone with no accounts row: the refusal names the removal instead of the foreign key.
    exec("INSERT INTO deleted_account_tombstones(account_id, deleted_at) VALUES ('" + removed.to_string() +
         "', '2024-01-01T00:00:00+00:00')");
    try {
        store.record_mailbox_sync_failure(removed, "INBOX", 1, "metadata", "x");
        FAIL() << "a removed account's failure was recorded";
    } catch (const Error& e) {
        EXPECT_TRUE(e.chain_contains("account was removed")) << e.full_message();
    }
    // No account row: the foreign key refuses it.
    EXPECT_THROW(store.record_mailbox_sync_failure(Uuid::new_v4(), "INBOX", 1, "metadata", "x"), Error);
}

TEST_F(SyncFailures, AStoredUidOutsideTheUnsignedRangeFailsTheWholeList) {
    store.record_mailbox_sync_failure(account, "INBOX", 4, "metadata", "x");
    // 4294967296 is one past the largest unsigned 32-bit value. Such a row fails the whole list
    // instead of being skipped, unlike the snippet listing below.
    exec("INSERT INTO mailbox_sync_failures(account_id, mailbox, uid, stage, error, updated_at) VALUES ('" +
         account.to_string() + "', 'INBOX', 4294967296, 'metadata', 'x', '2024-01-01T00:00:00+00:00')");
    try {
        store.mailbox_sync_failure_uids(account, "INBOX");
        FAIL() << "an invalid stored UID was returned";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "stored failed mailbox UID is invalid");
    }
}

TEST_F(SyncFailures, EncodedHtmlSnippetsAreListedNewestFirst) {
    const std::string html = base64_encode(std::string_view("  <div>Hello</div>"));
    std::string unpadded = base64_encode(std::string_view("<p>x</p>"));
    // Eight bytes encode to twelve characters ending in one '='. Dropping it leaves text that is
    // not padded.
    ASSERT_EQ(unpadded.back(), '=');
    unpadded.pop_back();
    // Only the first two cases are listed. Each is padded standard base64 of UTF-8 whose first
    // non-blank character is '<', with an empty body. A trailing newline, inner space, '-' from
    // the URL-safe alphabet, invalid UTF-8 or a body all keep a row off the list.
    struct Case {
        const char* name;
        std::string snippet;
        std::string body_text;
        bool listed;
    } cases[] = {
        {"html after blanks", html, "", true},
        {"html after a no-break space", base64_encode(std::string_view("\xC2\xA0<p>x</p>")), "", true},
        {"plain word", base64_encode(std::string_view("hello")), "", false},
        {"trailing line break", html + "\n", "", false},
        {"missing padding", unpadded, "", false},
        {"not UTF-8", base64_encode(std::string_view("<p>\xFF</p>")), "", false},
        {"body text present", html, "a body", false},
        {"blank snippet", "   ", "", false},
        {"plain text snippet", "Hello there", "", false},
        {"space inside", html.substr(0, 4) + " " + html.substr(4), "", false},
        {"URL-safe alphabet", base64_encode(std::string_view("<p>\xFB\xFF</p>")).replace(4, 1, "-"), "", false},
    };
    std::int64_t uid = 0;
    for (const auto& c : cases) {
        ++uid;
        Msg m;
        m.uid = uid;
        m.snippet = c.snippet;
        m.body_text = c.body_text;
        // Each case is received an hour after the one before, so a higher UID is newer.
        m.received_at = at(2024, 1, 1) + std::chrono::hours(uid);
        insert(account, m);
    }
    // Listed: uid 1 and 2, the newer first.
    EXPECT_THAT(store.mime_encoded_snippet_uids(account, "INBOX"), ElementsAre(2u, 1u));
    EXPECT_THAT(store.mime_encoded_snippet_uids(account, "Archive"), IsEmpty());

    // A UID outside the unsigned 32-bit range is skipped, not an error.
    Msg odd;
    // A UID of -1 is stored as a signed value that fits no unsigned 32-bit UID.
    odd.uid = -1;
    odd.snippet = html;
    insert(account, odd);
    EXPECT_THAT(store.mime_encoded_snippet_uids(account, "INBOX"), ElementsAre(2u, 1u));
}

TEST_F(SyncFailures, UnscannedRecipientHeadersAreListedNewestFirstWithAClampedLimit) {
    // 120 rows in 2024, of which UIDs 10, 20 … 120 (twelve rows) are unscanned. Then 120 unscanned
    // rows in 2023 with UIDs 200 to 319.
    for (std::int64_t uid = 1; uid <= 120; ++uid) {
        Msg m;
        m.uid = uid;
        m.received_at = at(2024, 1, 1) + std::chrono::minutes(uid);
        m.recipient_headers_scanned = uid % 10 != 0;  // every tenth row is unscanned
        insert(account, m);
    }
    for (std::int64_t uid = 200; uid < 320; ++uid) {
        Msg m;
        m.uid = uid;
        m.recipient_headers_scanned = false;
        m.received_at = at(2023, 1, 1) + std::chrono::minutes(uid);
        insert(account, m);
    }
    EXPECT_THAT(store.unscanned_recipient_header_uids(account, "INBOX", 3), ElementsAre(120u, 110u, 100u));
    // A limit of 0 is raised to 1, which gives the newest unscanned row.
    EXPECT_THAT(store.unscanned_recipient_header_uids(account, "INBOX", 0), ElementsAre(120u));
    auto capped = store.unscanned_recipient_header_uids(account, "INBOX", 500);
    // A limit of 500 is capped at 100: the twelve rows of 2024 followed by the 88 newest of 2023.
    ASSERT_EQ(capped.size(), 100u);
    EXPECT_EQ(capped[11], 10u);
    EXPECT_EQ(capped[12], 319u);  // after the twelve newer rows of 2024
    for (auto uid : capped) EXPECT_TRUE(uid % 10 == 0 || uid >= 200) << uid;
}

}  // namespace
