/*
 * Tests reading and writing message rows through StoreFixture, each test with a fixture of its
 * own. message() shows a starred copy only when its attachment presentation version is current.
 * messages_by_ids removes duplicates, drops unknown ids and orders rows by receipt time.
 * write_model_classifications writes only while the row, the user's choice, the sender's status
 * and the lease captured at read time still hold, and known_sender_message_ids matches senders
 * against sent_correspondents.
 */
#include "store_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace pelso;
using namespace pelso::test;
using namespace std::chrono;

TEST(StoreMessages, MessageReadsTheRowAndACurrentStarredCopy) {
    StoreFixture f;
    auto m = f.record("INBOX", 1);
    m.unsubscribe_url = "https://example.com/u";
    f.persist(m);
    auto plain = f.store.message(m.id);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->subject, m.subject);
    EXPECT_EQ(plain->received_at, m.received_at);
    EXPECT_EQ(plain->unsubscribe_url, "https://example.com/u");  // rows keep it; only the JSON leaves it out
    EXPECT_EQ(plain->content_state, "headers_only");
    EXPECT_EQ(plain->body_text, "");

    // A starred copy at presentation version 0 is ignored: the plain row's empty body and
    // headers-only state still show.
    f.exec("INSERT INTO starred_message_bodies(message_id, body_text, body_html, attachment_presentation_version, "
           "cached_at) VALUES (?, 'old copy', '<p>old</p>', 0, '2024-01-01T00:00:00+00:00')",
           m.id);
    auto old_copy = f.store.message(m.id);
    EXPECT_EQ(old_copy->body_text, "");
    EXPECT_FALSE(old_copy->body_html);
    EXPECT_EQ(old_copy->content_state, "headers_only");

    // Raising the copy to version 3 makes its body text and HTML show and the content state read
    // complete.
    f.exec("UPDATE starred_message_bodies SET attachment_presentation_version = 3, body_text = 'copy'");
    auto current = f.store.message(m.id);
    EXPECT_EQ(current->body_text, "copy");
    EXPECT_EQ(current->body_html, "<p>old</p>");
    EXPECT_EQ(current->content_state, "complete");

    EXPECT_FALSE(f.store.message("no-such-id"));
}

// Worked order: older keeps the base time, other_mailbox has +2h and newer +5h. The expected
// result is therefore older, other_mailbox, newer, whatever the mailbox. The duplicate newer id
// appears once and "unknown" is dropped.
TEST(StoreMessages, MessagesByIdsReturnsKnownRowsOldestFirst) {
    StoreFixture f;
    auto newer = f.record("INBOX", 1);
    newer.received_at += hours(5);
    auto older = f.record("INBOX", 2);
    auto other_mailbox = f.record("Archive", 3);
    other_mailbox.received_at += hours(2);
    for (const auto& m : {newer, older, other_mailbox}) f.persist(m);

    EXPECT_TRUE(f.store.messages_by_ids({}).empty());
    auto got = f.store.messages_by_ids({newer.id, "unknown", older.id, other_mailbox.id, newer.id});
    std::vector<std::string> ids;
    for (const auto& m : got) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{older.id, other_mailbox.id, newer.id}));
    // Ids are bound, never spliced into the statement.
    EXPECT_TRUE(f.store.messages_by_ids({"x') OR 1=1 --"}).empty());
}

TEST(StoreMessages, ModelResultsAreWrittenOnlyWhileNothingChanged) {
    StoreFixture f;
    // Sets the owner and model revision that the updates below capture as "me" and "rev-1", so an
    // undisturbed update matches the stored lease.
    f.exec("INSERT INTO app_meta(key, value) VALUES ('classification_revision_owner', 'me'), "
           "('classification_model_revision', 'rev-1') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    auto make = [&](std::uint32_t uid) {
        auto m = f.record("INBOX", uid);
        // With no sender name, the first case checks that a NULL name still compares as unchanged.
        m.from_name.reset();
        m.content_state = "complete";
        f.persist(m);
        return m;
    };
    // Each case disturbs one condition, either by editing the stored row or sent_correspondents,
    // or by changing what the update captured. written says whether the category may then change.
    struct Case {
        const char* what;
        std::function<void(const MailSummary&, ModelClassificationUpdate&)> disturb;
        bool written;
    } cases[] = {
        {"unchanged, NULL sender name", [](const MailSummary&, ModelClassificationUpdate&) {}, true},
        {"subject changed since the read",
         [&](const MailSummary& m, ModelClassificationUpdate&) {
             f.exec("UPDATE messages SET subject = 'edited' WHERE id = ?", m.id);
         },
         false},
        {"user chose a category",
         [&](const MailSummary& m, ModelClassificationUpdate&) {
             f.exec("UPDATE messages SET category = 'people', classification_source = 'user' WHERE id = ?", m.id);
         },
         false},
        {"sender became known",
         [&](const MailSummary& m, ModelClassificationUpdate&) {
             f.exec("INSERT OR IGNORE INTO sent_correspondents(account_id, address) VALUES (?, ?)", m.account_id,
                    m.from_address);
         },
         false},
        {"lease lost", [](const MailSummary&, ModelClassificationUpdate& u) { u.revision_owner = "other"; }, false},
        {"model replaced", [](const MailSummary&, ModelClassificationUpdate& u) { u.model_revision = "rev-0"; }, false},
        {"policy moved", [](const MailSummary&, ModelClassificationUpdate& u) { u.policy_version = "3"; }, false},
    };
    std::uint32_t uid = 0;
    for (const auto& c : cases) {
        // Each case uses a new UID so an earlier case's write cannot affect the next one.
        auto m = make(++uid);
        auto u = ModelClassificationUpdate::from_message(m, ModelClassification{"transactions", 0.8}, false, "me",
                                                         "rev-1");
        c.disturb(m, u);
        EXPECT_EQ(f.store.write_model_classifications({u}), c.written ? 1u : 0u) << c.what;
        auto category = f.text("SELECT category FROM messages WHERE id = ?", m.id);
        EXPECT_EQ(category == "transactions", c.written) << c.what;
        // Cleared after each case so the known-sender disturbance does not carry into later cases.
        f.exec("DELETE FROM sent_correspondents");
    }
    // A model result may replace an earlier model result.
    auto m = make(++uid);
    auto first = ModelClassificationUpdate::from_message(m, ModelClassification{"other", std::nullopt}, false, "me",
                                                         "rev-1");
    auto second = ModelClassificationUpdate::from_message(m, ModelClassification{"newsletters", 0.6}, false, "me",
                                                          "rev-1");
    // Both updates in one call count. The later one wins and is marked as a model result.
    EXPECT_EQ(f.store.write_model_classifications({first, second}), 2u);
    EXPECT_EQ(f.text("SELECT category || ':' || classification_source FROM messages WHERE id = ?", m.id),
              "newsletters:model");
}

TEST(StoreMessages, KnownSenderIdsComeFromSentCorrespondents) {
    StoreFixture f;
    auto known = f.record("INBOX", 1);
    known.from_address = "friend@example.com";
    auto unknown = f.record("INBOX", 2);
    unknown.from_address = "stranger@example.com";
    f.persist(known);
    f.persist(unknown);
    f.exec("INSERT INTO sent_correspondents(account_id, address) VALUES (?, 'friend@example.com')", f.account_text);
    EXPECT_EQ(f.store.known_sender_message_ids({known.id, unknown.id}), (std::set<std::string>{known.id}));
    EXPECT_TRUE(f.store.known_sender_message_ids({}).empty());
}
