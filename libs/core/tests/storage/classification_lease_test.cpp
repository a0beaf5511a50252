// The classification lease shared by the programs, the batch queries, the conditional write-back and the
// Gmail category line of a message's signals.

#include "store_fixture.hpp"

#include "pelso/classification/batch.hpp"
#include "pelso/mail/gmail_categories.hpp"
#include "pelso/storage/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso;
using namespace pelso::test;
using namespace std::chrono;

namespace {

// A fixed clock in seconds, passed to the _at variants so that lease ages are exact.
constexpr std::int64_t kNow = 1'700'000'000;
// Two distinct owner strings; the tests depend only on whether they are equal.
const std::string kOwner = "8f14e45f-ceea-467a-9a6c-1d2f3b4c5d6e";
const std::string kOther = "c9f0f895-fb98-4b91-9a3c-7e6d5c4b3a21";

// Adds app_meta access, classified-message seeding and claim error capture to StoreFixture.
struct LeaseFixture : StoreFixture {
    // Returns nullopt when the key has no row.
    std::optional<std::string> meta(std::string_view key) const {
        return text("SELECT value FROM app_meta WHERE key = ?", key);
    }
    void set_meta(std::string_view key, std::string_view value) const {
        // Inserts the key, or overwrites the value if the key already exists.
        exec("INSERT INTO app_meta(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
             value);
    }
    // A complete message classified as given.
    MailSummary stored(std::uint32_t uid, std::optional<std::string> source, seconds age = seconds(0)) const {
        auto m = record("INBOX", uid);
        // Marked complete with a body, so that the batch queries treat the message as having
        // content.
        m.content_state = "complete";
        m.body_text = "body " + std::to_string(uid);
        // Shifting received_at back by the age lets tests set the newest-first order.
        m.received_at -= age;
        persist(m);
        // Classification is set by SQL after the message is stored. An absent source leaves the
        // row unclassified, that is, pending.
        if (source) exec("UPDATE messages SET category = 'newsletters', classification_source = ?, "
                         "classification_confidence = 0.5 WHERE id = ?", *source, m.id);
        // Reads the row back through the store, so the returned summary includes the SQL changes.
        return *store.message(m.id);
    }
    std::optional<std::string> source(const MailSummary& m) const {
        return text("SELECT classification_source FROM messages WHERE id = ?", m.id);
    }
    // Returns the thrown Error's message, or an empty string when the claim succeeds.
    std::string claim_error(const std::string& owner, const std::string& revision, std::int64_t now) const {
        try {
            store.claim_classification_revision_at(owner, revision, now);
        } catch (const Error& e) {
            return e.message();
        }
        return "";
    }
};

TEST(ClassificationLease, FirstClaimClearsModelResultsAndRecordsTheLease) {
    LeaseFixture f;
    auto model = f.stored(1, "model");
    auto user = f.stored(2, "user");
    EXPECT_EQ(f.meta("classification_policy_version"), "2");
    // The first claim clears the model-set source but keeps the category. The user-set row is
    // untouched, and the revision, owner and time are recorded.
    f.store.claim_classification_revision_at(kOwner, "rev-a", kNow);
    EXPECT_EQ(f.source(model), std::nullopt);
    EXPECT_EQ(f.text("SELECT category FROM messages WHERE id = ?", model.id), "newsletters");
    EXPECT_EQ(f.source(user), "user");
    EXPECT_EQ(f.meta("classification_model_revision"), "rev-a");
    EXPECT_EQ(f.meta("classification_revision_owner"), kOwner);
    EXPECT_EQ(f.meta("classification_revision_active_at"), std::to_string(kNow));

    // The same owner and revision again: only the active time moves.
    f.exec("UPDATE messages SET classification_source = 'model' WHERE id = ?", model.id);
    // The row was set back to model above; the repeated claim leaves it alone and updates only the
    // active time.
    f.store.claim_classification_revision_at(kOwner, "rev-a", kNow + 30);
    EXPECT_EQ(f.source(model), "model");
    EXPECT_EQ(f.meta("classification_revision_active_at"), std::to_string(kNow + 30));
}

TEST(ClassificationLease, AnotherOwnerIsHeldOffFor90Seconds) {
    LeaseFixture f;
    auto model = f.stored(1, "model");
    // kOther takes the lease at kNow.
    f.store.claim_classification_revision_at(kOther, "rev-a", kNow);
    f.exec("UPDATE messages SET classification_source = 'model' WHERE id = ?", model.id);
    const std::string busy = "another email classifier is active; retry after it finishes";
    // 89 seconds after kNow the lease is still held, so the claim is refused.
    EXPECT_EQ(f.claim_error(kOwner, "rev-b", kNow + 89), busy);
    EXPECT_EQ(f.source(model), "model");  // a refused claim clears nothing
    EXPECT_EQ(f.meta("classification_revision_owner"), kOther);
    EXPECT_EQ(f.claim_error(kOwner, "rev-b", kNow - 500), busy);  // a time in the future also holds
    // A stale lease is taken over, and the new revision clears model results.
    EXPECT_EQ(f.claim_error(kOwner, "rev-b", kNow + 90), "");
    EXPECT_EQ(f.source(model), std::nullopt);
    EXPECT_EQ(f.meta("classification_revision_owner"), kOwner);
    EXPECT_EQ(f.meta("classification_model_revision"), "rev-b");
}

TEST(ClassificationLease, UnreadableActiveTimesLetAnyoneClaim) {
    // Each value fails to parse as a time: empty, a trailing letter, a leading space, an
    // overflowing number and a doubled sign. In each case a different owner may claim.
    for (const char* value : {"", "12a", " 17", "99999999999999999999", "--1"}) {
        LeaseFixture f;
        f.set_meta("classification_revision_owner", kOther);
        f.set_meta("classification_revision_active_at", value);
        EXPECT_EQ(f.claim_error(kOwner, "rev", kNow), "") << '"' << value << '"';
    }
    LeaseFixture f;
    f.set_meta("classification_revision_owner", kOther);
    // A leading plus sign still parses as a time, so one second later the lease is held.
    f.set_meta("classification_revision_active_at", "+" + std::to_string(kNow));
    EXPECT_NE(f.claim_error(kOwner, "rev", kNow + 1), "");
}

TEST(ClassificationLease, EmptyOwnerOrRevisionIsRefusedBeforeAnythingIsWritten) {
    LeaseFixture f;
    // Blank values are refused with separate messages for owner and revision, and app_meta stays
    // empty.
    EXPECT_EQ(f.claim_error(" \t", "rev", kNow), "classification owner cannot be empty");
    EXPECT_EQ(f.claim_error(kOwner, "\u00a0", kNow), "classification model revision cannot be empty");
    EXPECT_FALSE(f.meta("classification_revision_owner"));
}

TEST(ClassificationLease, OnlyTheOwnerReleases) {
    LeaseFixture f;
    f.store.claim_classification_revision_at(kOwner, "rev", kNow);
    // A release by a non-owner changes nothing.
    f.store.release_classification_revision(kOther);
    EXPECT_EQ(f.meta("classification_revision_owner"), kOwner);
    EXPECT_TRUE(f.meta("classification_revision_active_at"));
    // The owner's release removes the owner and the active time but keeps the model revision.
    f.store.release_classification_revision(kOwner);
    EXPECT_FALSE(f.meta("classification_revision_owner"));
    EXPECT_FALSE(f.meta("classification_revision_active_at"));
    EXPECT_EQ(f.meta("classification_model_revision"), "rev");
    f.store.release_classification_revision(kOwner);  // nobody holds it: nothing to do
}

// Rows known only by their headers are pending too: new mail is classified from its snippet without
// waiting for its body.
TEST(ClassificationLease, BatchQueriesPickPendingMessagesNewestFirstWithOrWithoutABody) {
    LeaseFixture f;
    // Ages: newest 0 s, model 30 s, older 60 s, header-only 90 s. The user-classified row is never
    // pending.
    auto newest = f.stored(1, std::nullopt);
    auto older = f.stored(2, std::nullopt, seconds(60));
    auto model = f.stored(3, "model", seconds(30));
    f.stored(4, "user");
    auto headers_only = f.record("INBOX", 5);
    headers_only.received_at -= seconds(90);
    headers_only.snippet = "Your parcel is on its way";
    f.persist(headers_only);
    auto ids = [](const std::vector<MailSummary>& ms) {
        std::vector<std::string> out;
        for (const auto& m : ms) out.push_back(m.id);
        return out;
    };
    // Model and user rows are excluded, and pending rows come newest first, so the 90-second-old
    // header-only row is last.
    const auto batch = f.store.messages_for_model_classification_batch(64);
    EXPECT_EQ(ids(batch), (std::vector{newest.id, older.id, headers_only.id}));
    EXPECT_EQ(batch.back().body_text, "");
    // With an empty body, the classifier input falls back to the snippet.
    EXPECT_EQ(classification::input_from_message(batch.back(), false).body, "Your parcel is on its way");
    // A limit of 0 still returns one row.
    EXPECT_EQ(f.store.messages_for_model_classification_batch(0).size(), 1u);
    // Reclassification adds model-sourced rows, ordered by received time: 0, 30, 60, then 90
    // seconds old. The user row stays out.
    EXPECT_EQ(ids(f.store.messages_for_model_reclassification()),
              (std::vector{newest.id, model.id, older.id, headers_only.id}));
}

TEST(ClassificationLease, BatchQueryLimitIsClampedTo1000) {
    LeaseFixture f;
    std::vector<MailSummary> many;
    // 1005 pending rows, against a requested limit of 5000.
    for (std::uint32_t uid = 1; uid <= 1005; ++uid) {
        auto m = f.record("INBOX", uid);
        m.content_state = "complete";
        many.push_back(m);
    }
    f.store.upsert_catalog_messages(many);
    EXPECT_EQ(f.store.messages_for_model_classification_batch(5000).size(), 1000u);
}

TEST(ClassificationLease, WriteBackSkipsChangedRowsAndLeavesUserChoices) {
    LeaseFixture f;
    std::vector<MailSummary> batch;
    for (std::uint32_t uid = 1; uid <= 64; ++uid) batch.push_back(f.stored(uid, std::nullopt));
    // Claims with the current clock rather than kNow, so the lease is live for the write-back
    // below.
    f.store.claim_classification_revision(kOwner, "rev");
    std::vector<ModelClassificationUpdate> updates;
    for (const auto& m : batch)
        updates.push_back(ModelClassificationUpdate::from_message(m, {"people", 0.75}, false, kOwner, "rev"));
    // This row changed after its snapshot was taken, so its update is skipped.
    f.exec("UPDATE messages SET snippet = 'changed' WHERE id = ?", batch[10].id);
    // A user choice on this row must survive the write-back.
    f.exec("UPDATE messages SET category = 'transactions', classification_source = 'user' WHERE id = ?", batch[20].id);
    // 64 updates minus the changed row and the user row gives 62 writes.
    EXPECT_EQ(f.store.apply_model_classifications(updates), 62u);
    EXPECT_EQ(f.source(batch[0]), "model");
    EXPECT_EQ(f.text("SELECT classification_confidence FROM messages WHERE id = ?", batch[0].id), "0.75");
    EXPECT_EQ(f.source(batch[10]), std::nullopt);
    EXPECT_EQ(f.text("SELECT category FROM messages WHERE id = ?", batch[20].id), "transactions");

    // Once another owner holds the lease, nothing is written.
    f.exec("UPDATE messages SET classification_source = NULL");
    // The lease now names kOther, so updates carrying kOwner write nothing.
    f.set_meta("classification_revision_owner", kOther);
    EXPECT_EQ(f.store.apply_model_classifications(updates), 0u);
}

TEST(GmailCategorySignal, MergeReplacesTheCategoryLine) {
    using mail::merge_gmail_category_signal;
    // The lines end with both CRLF and LF.
    const std::string signals = "Reply-To header present\r\nGmail category: Updates\n";
    // The category line is replaced, CRLF becomes LF and the trailing newline is dropped.
    EXPECT_EQ(merge_gmail_category_signal(signals, "Gmail category: Social"),
              "Reply-To header present\nGmail category: Social");
    // No new category line removes the old one.
    EXPECT_EQ(merge_gmail_category_signal(signals, std::nullopt), "Reply-To header present");
    EXPECT_EQ(merge_gmail_category_signal("", std::nullopt), "");
    EXPECT_EQ(merge_gmail_category_signal("", "Gmail category: Personal"), "Gmail category: Personal");
    // With no category line to remove, the blank line inside the text is kept.
    EXPECT_EQ(merge_gmail_category_signal("a\n\nb", std::nullopt), "a\n\nb");
}

TEST(GmailCategorySignal, ChangedSignalsMakeModelResultsPendingAgain) {
    LeaseFixture f;
    auto model = f.stored(1, "model");
    auto user = f.stored(2, "user");
    auto unchanged = f.stored(3, "model");
    // One metadata row per message in the mailbox, starting with uid 1.
    auto rows = f.store.mail_signal_metadata(f.account_text, "INBOX");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].uid, 1);
    // New signals on the model row make it pending again, with its category kept. The user row
    // takes the signals but keeps its source. An empty line for the third row counts as no change,
    // so its model source stays.
    f.store.update_classification_signals(
        {{model.id, "Gmail category: Promotions"}, {user.id, "Gmail category: Social"}, {unchanged.id, ""}});
    EXPECT_EQ(f.source(model), std::nullopt);
    EXPECT_EQ(f.text("SELECT category FROM messages WHERE id = ?", model.id), "newsletters");
    EXPECT_EQ(f.source(user), "user");
    EXPECT_EQ(f.source(unchanged), "model");
    EXPECT_EQ(f.text("SELECT classification_signals FROM messages WHERE id = ?", user.id), "Gmail category: Social");
}

}  // namespace
