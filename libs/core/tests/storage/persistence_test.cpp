/*
 * Tests of the message upsert path and of the store calls around it. A table test runs every mix
 * of stored row, record completeness and flag policy and checks each column against the rule it
 * follows; the other tests cover flags, action tombstones, removed accounts, resets of model
 * classification, sent-mail correspondents, starred copies, duplicate attachment ids and the
 * content-state setters. The batch tests write the same records into two fixture stores, one
 * upsert at a time and as one batch, then compare a text dump of every written table, rowids and
 * full-text index included. Rows are read back through store_pool leases or the fixture's count
 * and text helpers.
 */
#include "store_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace pelso;
using namespace pelso::test;
using ::testing::HasSubstr;

namespace {

// What the row holds before the upsert: nothing, or a row whose content_state the raw UPDATE below
// sets to "complete" or "failed".
enum class Stored { None, Complete, Failed };
// The two IfUnchanged cases differ only in the expectation: the stored row is unread and flagged,
// so (false, true) matches it and (false, false) differs on is_flagged.
enum class Policy { Overwrite, KeepStored, IfUnchangedMatching, IfUnchangedDiffering };

// Labels for SCOPED_TRACE, so a failing check names the combination that produced it.
const char* name(Stored s) { return s == Stored::None ? "new row" : s == Stored::Complete ? "complete row" : "failed row"; }
const char* name(Policy p) {
    switch (p) {
        case Policy::Overwrite:
            return "Overwrite";
        case Policy::KeepStored:
            return "KeepStored";
        case Policy::IfUnchangedMatching:
            return "OverwriteIfUnchanged(matching)";
        default:
            return "OverwriteIfUnchanged(differing)";
    }
}

// The columns the upsert rules touch; the optional members are nullable columns, read as nullopt
// when NULL.
struct Row {
    std::string subject, snippet, body_text, content_state, thread_id;
    std::optional<std::string> body_html, unsubscribe_kind, unsubscribe_url, category, classification_source;
    bool unsubscribe_scanned, is_read, is_flagged, has_attachments;
};

// Reads the single row for the (account, mailbox, uid) key on an uncached statement; the EXPECT
// marks the test failed if the key has no row.
Row read_row(const StoreFixture& f, const std::string& account, const std::string& mailbox, std::int64_t uid) {
    auto lease = store_pool(f.store).acquire();
    auto st = lease->prepare_uncached(
        "SELECT subject, snippet, body_text, body_html, content_state, thread_id, unsubscribe_kind, unsubscribe_url, "
        "unsubscribe_scanned, is_read, is_flagged, has_attachments, category, classification_source FROM messages "
        "WHERE account_id = ? AND mailbox = ? AND uid = ?");
    st.bind_all(account, mailbox, uid);
    EXPECT_TRUE(st.step());
    return Row{st.get<std::string>("subject"),
               st.get<std::string>("snippet"),
               st.get<std::string>("body_text"),
               st.get<std::string>("content_state"),
               st.get<std::string>("thread_id"),
               st.get<std::optional<std::string>>("body_html"),
               st.get<std::optional<std::string>>("unsubscribe_kind"),
               st.get<std::optional<std::string>>("unsubscribe_url"),
               st.get<std::optional<std::string>>("category"),
               st.get<std::optional<std::string>>("classification_source"),
               st.get<bool>("unsubscribe_scanned"),
               st.get<bool>("is_read"),
               st.get<bool>("is_flagged"),
               st.get<bool>("has_attachments")};
}

}  // namespace

// Every combination of stored row, incoming record and flag policy against the column rules.
TEST(Persistence, UpsertTable) {
    // One fixture for all combinations; each gets its own uid, so the 3 × 2 × 4 = 24 cases write
    // uids 1 to 24 and never touch each other's rows.
    StoreFixture f;
    std::uint32_t uid = 0;
    for (Stored stored : {Stored::None, Stored::Complete, Stored::Failed}) {
        for (bool complete_record : {true, false}) {
            for (Policy policy :
                 {Policy::Overwrite, Policy::KeepStored, Policy::IfUnchangedMatching, Policy::IfUnchangedDiffering}) {
                ++uid;
                SCOPED_TRACE(std::string(name(stored)) + " / " + (complete_record ? "complete" : "headers_only") +
                             " record / " + name(policy));
                // The stored row: unread and flagged, a user category, an old thread and a leftover body.
                if (stored != Stored::None) {
                    // The stored row carries values opposite to the record's on every checked
                    // column, so each check below tells which side won.
                    auto old = f.record("INBOX", uid);
                    old.subject = "old";
                    old.snippet = "old snippet";
                    old.content_state = "complete";
                    old.unsubscribe_kind = "web";
                    old.unsubscribe_url = "https://old.example/u";
                    old.has_attachments = true;
                    old.is_read = false;
                    old.is_flagged = true;
                    old.thread_id = "old-thread";
                    old.category = "people";
                    old.classification_source = "user";
                    ASSERT_TRUE(f.persist(old));
                    // Body, HTML, a cleared unsubscribe_scanned and the content state go straight
                    // into the row, so they are exactly what the checks compare against, whatever
                    // persist itself writes for them.
                    f.exec("UPDATE messages SET body_text = 'old body', body_html = '<p>old</p>', "
                           "unsubscribe_scanned = 0, content_state = ? WHERE uid = ?",
                           stored == Stored::Complete ? "complete" : "failed", uid);
                }
                auto rec = f.record("INBOX", uid);
                rec.subject = "new";
                rec.snippet = "new snippet";
                rec.body_text = "new body";
                rec.body_html = "<p>new</p>";
                rec.content_state = complete_record ? "complete" : "headers_only";
                rec.unsubscribe_kind = "one_click";
                rec.unsubscribe_url = "https://new.example/u";
                rec.has_attachments = false;
                rec.is_read = true;
                rec.is_flagged = false;
                rec.thread_id = "new-thread";
                rec.category = "newsletters";
                // Maps the table's Policy to the store's MessageFlagPolicy; Overwrite is the
                // default when no branch matches.
                MessageFlagPolicy p = MessageFlagPolicy::Overwrite();
                if (policy == Policy::KeepStored) p = MessageFlagPolicy::KeepStored();
                if (policy == Policy::IfUnchangedMatching) p = MessageFlagPolicy::OverwriteIfUnchanged(false, true);
                if (policy == Policy::IfUnchangedDiffering) p = MessageFlagPolicy::OverwriteIfUnchanged(false, false);
                ASSERT_TRUE(f.persist(rec, p));

                // The expectations follow from three facts. Example: a complete stored row, a
                // headers-only record and KeepStored give takes_content and takes_flags both
                // false, so snippet, body and unsubscribe fields stay old and the row stays unread
                // and flagged.
                const bool fresh = stored == Stored::None;
                const bool takes_content = fresh || complete_record;
                const bool takes_flags = fresh || policy == Policy::Overwrite || policy == Policy::IfUnchangedMatching;
                auto row = read_row(f, f.account_text, "INBOX", uid);
                // The subject is taken in every combination, whatever the content or flag rules
                // decide.
                EXPECT_EQ(row.subject, "new");
                EXPECT_EQ(row.snippet, takes_content ? "new snippet" : "old snippet");
                // When content is taken, body_text ends up empty and body_html NULL, not the
                // record's "new body"; when it isn't, the leftover body stays.
                EXPECT_EQ(row.body_text, takes_content ? "" : "old body");
                EXPECT_EQ(row.body_html, takes_content ? std::nullopt : std::optional<std::string>("<p>old</p>"));
                EXPECT_EQ(row.unsubscribe_kind, takes_content ? "one_click" : "web");
                EXPECT_EQ(row.unsubscribe_url, takes_content ? "https://new.example/u" : "https://old.example/u");
                // Follows only the record's completeness: a headers-only record leaves it 0 (fresh
                // or from the stored UPDATE), a complete one sets it.
                EXPECT_EQ(row.unsubscribe_scanned, complete_record);
                // The record says false and the old row true, so this inverts takes_content.
                EXPECT_EQ(row.has_attachments, !takes_content);
                // A complete stored row keeps "complete" even under a headers-only record; a
                // failed one takes the record's state. Example: failed row plus headers-only
                // record gives "headers_only" while its old body stays.
                EXPECT_EQ(row.content_state, stored == Stored::Complete ? "complete" : rec.content_state);
                EXPECT_EQ(row.is_read, takes_flags);
                EXPECT_EQ(row.is_flagged, !takes_flags);
                // Thread, category and classification source survive from a stored row; a new row
                // gets the record's thread and category and a NULL source.
                EXPECT_EQ(row.thread_id, fresh ? "new-thread" : "old-thread");
                EXPECT_EQ(row.category, fresh ? "newsletters" : "people");
                EXPECT_EQ(row.classification_source, fresh ? std::nullopt : std::optional<std::string>("user"));
            }
        }
    }
}

TEST(Persistence, FlagsAreDecidedTogetherFromTheValuesBeforeTheStatement) {
    StoreFixture f;
    auto stored = f.record("INBOX", 1);
    stored.is_read = false;
    stored.is_flagged = false;
    f.persist(stored);
    // Expecting (read, unflagged): is_read differs, so neither flag moves, not even the matching one.
    auto rec = stored;
    rec.is_read = true;
    rec.is_flagged = true;
    // The expectation is (read, flagged) = (true, false) against a stored (false, false), so
    // is_read fails to match.
    f.persist(rec, MessageFlagPolicy::OverwriteIfUnchanged(true, false));
    auto row = read_row(f, f.account_text, "INBOX", 1);
    EXPECT_FALSE(row.is_read);
    EXPECT_FALSE(row.is_flagged);
    // KeepStored still gives a new row the record's flags.
    auto fresh = f.record("INBOX", 2);
    fresh.is_read = true;
    fresh.is_flagged = true;
    f.persist(fresh, MessageFlagPolicy::KeepStored());
    row = read_row(f, f.account_text, "INBOX", 2);
    EXPECT_TRUE(row.is_read);
    EXPECT_TRUE(row.is_flagged);
}

// A tombstoned key makes persist return false and write nothing, both for a key with no row and
// for one whose row already exists.
TEST(Persistence, ActionTombstoneSkipsTheRecord) {
    StoreFixture f;
    f.tombstone("INBOX", 5);
    EXPECT_FALSE(f.persist(f.record("INBOX", 5)));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages"), 0);

    auto kept = f.record("INBOX", 6);
    f.persist(kept);
    f.tombstone("INBOX", 6);
    auto changed = kept;
    changed.subject = "changed";
    EXPECT_FALSE(f.persist(changed));
    // The existing row keeps its earlier subject, showing the update was skipped, not only the
    // insert.
    EXPECT_EQ(f.text("SELECT subject FROM messages WHERE uid = 6"), kept.subject);
}

// Removing the account makes persist throw even though the key already has a row; reaching
// ADD_FAILURE means no Error was thrown.
TEST(Persistence, RemovedAccountIsRefusedEvenForAnExistingRow) {
    StoreFixture f;
    f.persist(f.record("INBOX", 1));
    f.remove_account(f.account);
    try {
        f.persist(f.record("INBOX", 1));
        ADD_FAILURE() << "persisted for a removed account";
    } catch (const Error& e) {
        EXPECT_THAT(e.full_message(), HasSubstr("account was removed"));
    }
}

TEST(Persistence, ModelClassificationIsResetWhenItsInputsChange) {
    StoreFixture f;
    // source is the classification_source written before the change; reset says whether the second
    // persist must clear source and confidence. The category stays in every case.
    struct Case {
        const char* source;
        std::function<void(MailSummary&)> change;
        bool reset;
    } cases[] = {
        {"model", [](MailSummary& m) { m.from_name.reset(); }, true},
        {"model", [](MailSummary& m) { m.subject = "other"; }, true},
        {"model", [](MailSummary& m) { m.classification_signals = "list-id"; }, true},
        {"model", [](MailSummary& m) { m.from_address = "x@y"; }, true},
        // A headers-only record's snippet is not taken, so it changes nothing.
        {"model", [](MailSummary& m) { m.snippet = "other"; }, false},
        {"model", [](MailSummary& m) { m.snippet = "other"; m.content_state = "complete"; }, true},
        {"model", [](MailSummary& m) { m.received_at += std::chrono::hours(1); }, false},
        {"user", [](MailSummary& m) { m.from_name.reset(); }, false},
    };
    std::uint32_t uid = 0;
    for (const auto& c : cases) {
        ++uid;
        auto m = f.record("INBOX", uid);
        f.persist(m);
        // Classification is written straight into the row, since persist is what the test watches
        // for resetting it.
        f.exec("UPDATE messages SET category = 'people', classification_confidence = 0.5, classification_source = ? "
               "WHERE uid = ?",
               c.source, uid);
        // The change is made to the same record that was first persisted, so it is the only
        // difference the second persist sees.
        c.change(m);
        f.persist(m);
        EXPECT_EQ(f.text("SELECT classification_source FROM messages WHERE uid = ?", uid),
                  c.reset ? std::nullopt : std::optional<std::string>(c.source))
            << uid;
        // The query yields the IS NULL result, so the count is 1 for a cleared confidence and 0
        // otherwise.
        EXPECT_EQ(f.count("SELECT classification_confidence IS NULL FROM messages WHERE uid = ?", uid), c.reset ? 1 : 0) << uid;
        EXPECT_EQ(f.text("SELECT category FROM messages WHERE uid = ?", uid), "people");
    }
    // A stored body left in the row counts as a change for a complete record.
    ++uid;
    auto m = f.record("INBOX", uid);
    f.persist(m);
    f.exec("UPDATE messages SET body_text = 'leftover', classification_source = 'model' WHERE uid = ?", uid);
    m.content_state = "complete";
    f.persist(m);
    // EXPECT_FALSE on the optional text holds only for NULL, so the source must be cleared.
    EXPECT_FALSE(f.text("SELECT classification_source FROM messages WHERE uid = ?", uid));
}

TEST(Persistence, SentMailFeedsCorrespondentsAndReclassifiesTheirMail) {
    StoreFixture f;
    // Model-classified mail from the people about to be written to, one of them with non-ASCII letters.
    auto from_ann = f.record("INBOX", 1);
    from_ann.from_address = "Ann@Example.com";
    auto from_elise = f.record("INBOX", 2);
    from_elise.from_address = "ÉLISE@exemple.fr";
    auto from_other = f.record("INBOX", 3);
    from_other.from_address = "other@example.com";
    for (const auto& m : {from_ann, from_elise, from_other}) f.persist(m);
    f.exec("UPDATE messages SET category = 'newsletters', classification_source = 'model', "
           "classification_confidence = 0.9");

    auto sent = f.record("Sent::Gesendet", 10);
    sent.to_addresses = "Ann <ANN@example.com>, \"Élise\" <élise@exemple.fr>";
    sent.cc_addresses = "ann@EXAMPLE.com";
    f.persist(sent);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM sent_correspondents WHERE account_id = ?", f.account_text), 2);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM sent_correspondents WHERE address = 'ann@example.com'"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM sent_correspondents WHERE address = 'élise@exemple.fr'"), 1);
    // Mail from both new correspondents loses its model source while its category stays; mail from
    // the third sender is untouched.
    EXPECT_FALSE(f.text("SELECT classification_source FROM messages WHERE uid = 1"));
    EXPECT_FALSE(f.text("SELECT classification_source FROM messages WHERE uid = 2"));
    EXPECT_EQ(f.text("SELECT classification_source FROM messages WHERE uid = 3"), "model");
    EXPECT_EQ(f.text("SELECT category FROM messages WHERE uid = 1"), "newsletters");

    // Known correspondents reset nothing a second time.
    f.exec("UPDATE messages SET classification_source = 'model' WHERE mailbox = 'INBOX'");
    // Ann is already a correspondent, so this sent record resets none of the three model rows set
    // just above.
    auto again = f.record("Sent", 11);
    again.to_addresses = "ann@example.com";
    f.persist(again);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE classification_source = 'model'"), 3);

    // Other mailboxes feed nothing, however close their names.
    for (const char* mailbox : {"SENT", "Sentinel", "Sent:Work", "INBOX"}) {
        auto m = f.record(mailbox, 20);
        m.to_addresses = "new-person@example.com";
        f.persist(m);
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM sent_correspondents WHERE address = 'new-person@example.com'"), 0);
}

TEST(Persistence, StarredCopiesFollowTheFlag) {
    StoreFixture f;
    auto m = f.record("INBOX", 1);
    m.content_state = "complete";
    m.is_flagged = true;
    m.body_text = "the body";
    m.body_html = "<p>the body</p>";
    // Builds a four-byte attachment with the given presentation; the id doubles as the filename
    // stem.
    auto attachment = [&](const char* id, AttachmentPresentation p) {
        return AttachmentData{Attachment{id, "ignored", std::string(id) + ".bin", "application/octet-stream", 4, false,
                                         p, false},
                              {1, 2, 3, 4}};
    };
    m.attachments = {attachment("e", AttachmentPresentation::Embedded),
                     attachment("d", AttachmentPresentation::Downloadable),
                     attachment("b", AttachmentPresentation::Both), attachment("u", AttachmentPresentation::Unknown)};
    // The row is inserted raw under the record's id so the legacy attachments row below can point
    // at it before persist runs.
    f.exec("INSERT INTO messages(id, account_id, mailbox, uid, thread_id, subject, from_address, to_addresses, "
           "received_at, snippet, body_text) VALUES (?, ?, 'INBOX', 1, 't', 's', 'f', 't', "
           "'2024-01-01T00:00:00+00:00', '', '')",
           m.id, f.account_text);
    f.exec("INSERT INTO attachments(id, message_id, filename, mime_type, size_bytes, data) VALUES ('legacy', ?, 'f', "
           "'t', 1, x'00')",
           m.id);
    f.persist(m);
    // A complete, flagged record copies its body into starred_message_bodies.
    EXPECT_EQ(f.text("SELECT body_text FROM starred_message_bodies WHERE message_id = ?", m.id), "the body");
    // count returns the first column's value here, so this checks the stored version column is 3.
    EXPECT_EQ(f.count("SELECT attachment_presentation_version FROM starred_message_bodies"), 3);
    // Only the Both and Downloadable attachments get starred metadata; Embedded and Unknown are
    // left out.
    EXPECT_EQ(f.text("SELECT group_concat(id || ':' || message_id || ':' || presentation, ',') FROM "
                     "(SELECT * FROM starred_attachment_metadata ORDER BY id)"),
              "b:" + m.id + ":both,d:" + m.id + ":downloadable");
    // The pre-existing attachments row for the message is gone after the persist.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM attachments"), 0);
    // The messages row itself keeps an empty body; the text lives only in the starred copy.
    EXPECT_EQ(f.text("SELECT body_text FROM messages WHERE id = ?", m.id), "");

    // A header-only record of the flagged message leaves the copy alone.
    auto headers = f.record("INBOX", 1);
    headers.is_flagged = true;
    // Same key, flagged but headers only: the body copy and both metadata rows stay.
    f.persist(headers);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM starred_message_bodies"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM starred_attachment_metadata"), 2);

    // Unchanged expectation fails on a flagged row: the read-back still sees it flagged.
    auto unflag = f.record("INBOX", 1);
    unflag.is_flagged = false;
    // Under this policy the flag is not written, so the row stays flagged and the copy remains.
    f.persist(unflag, MessageFlagPolicy::OverwriteIfUnchanged(true, true));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM starred_message_bodies"), 1);

    // Overwrite unflags the row, and the body copy and metadata are both removed.
    f.persist(unflag);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM starred_message_bodies"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM starred_attachment_metadata"), 0);
}

// A row imported from the legacy profile keeps its old id; a complete, flagged record of the same message
// (its new id differs) writes the starred copy and clears attachments under the stored row's id, instead of
// failing the whole batch on the foreign key.
TEST(Persistence, StarredCopiesOfALegacyRowAreKeyedByTheStoredId) {
    StoreFixture f;
    auto m = f.record("INBOX", 3);
    m.content_state = "complete";
    m.is_flagged = true;
    m.body_text = "kept body";
    m.attachments = {AttachmentData{
        Attachment{"a1", "ignored", "a.pdf", "application/pdf", 4, false, AttachmentPresentation::Downloadable, false},
        {1, 2, 3, 4}}};
    f.exec("INSERT INTO messages(id, account_id, mailbox, uid, thread_id, subject, from_address, to_addresses, "
           "received_at, snippet, body_text) VALUES ('legacy-17', ?, 'INBOX', 3, 't', 's', 'f', 't', "
           "'2024-01-01T00:00:00+00:00', '', '')",
           f.account_text);
    f.exec("INSERT INTO attachments(id, message_id, filename, mime_type, size_bytes, data) VALUES ('old', "
           "'legacy-17', 'f', 't', 1, x'00')");
    // Without differing ids the test could not show which id the copies are keyed by.
    ASSERT_NE(m.id, "legacy-17");
    f.persist(m);
    EXPECT_EQ(f.text("SELECT body_text FROM starred_message_bodies WHERE message_id = 'legacy-17'"), "kept body");
    // The metadata row carries the stored row's id, not the record's.
    EXPECT_EQ(f.text("SELECT message_id FROM starred_attachment_metadata"), "legacy-17");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM attachments"), 0);

    auto unflag = f.record("INBOX", 3);
    unflag.is_flagged = false;
    // Unflagging removes the copies under the legacy id too.
    f.persist(unflag);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM starred_message_bodies"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM starred_attachment_metadata"), 0);
}

// Two attachments share an id; persist throws and the message row is not written either, so
// nothing is half stored.
TEST(Persistence, DuplicateAttachmentIdsFailTheWholePersist) {
    StoreFixture f;
    auto m = f.record("INBOX", 1);
    m.content_state = "complete";
    m.is_flagged = true;
    Attachment a{"same", m.id, "f", "t", 1, false, AttachmentPresentation::Both, false};
    m.attachments = {AttachmentData{a, {}}, AttachmentData{a, {}}};
    EXPECT_THROW(f.persist(m), Error);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages"), 0);
}

TEST(Persistence, ContentStateAndAttachmentSetters) {
    StoreFixture f;
    auto m = f.record("INBOX", 1);
    f.persist(m);
    // Each of the four accepted states is written and read back unchanged.
    for (const char* state : {"hydrating", "failed", "complete", "headers_only"}) {
        f.store.set_message_content_state(m.id, state);
        EXPECT_EQ(f.text("SELECT content_state FROM messages"), state);
    }
    // Matching is exact: a capitalised state, an empty one and an unknown word are all refused
    // with the same message.
    for (const char* bad : {"Complete", "", "done"}) {
        try {
            f.store.set_message_content_state(m.id, bad);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "invalid message content state");
        }
    }
    // An unknown message id is not an error for the content-state setter.
    EXPECT_NO_THROW(f.store.set_message_content_state("unknown", "complete"));
    // Returns true when a row was updated and false for an unknown id.
    EXPECT_TRUE(f.store.update_message_attachment_state(m.id, true));
    EXPECT_EQ(f.count("SELECT has_attachments FROM messages"), 1);
    EXPECT_FALSE(f.store.update_message_attachment_state("unknown", true));
}

namespace {

// Every row of the tables an upsert writes, as text, in storage order (rowids included), so two stores
// written the same way compare equal.
std::vector<std::string> dump_written_tables(const StoreFixture& f) {
    std::vector<std::string> out;
    auto lease = store_pool(f.store).acquire();
    // Rows are ordered by rowid or by key, so both stores must also agree on insertion order and
    // rowid reuse.
    for (std::string_view sql :
         {"SELECT rowid, * FROM messages ORDER BY rowid", "SELECT rowid, * FROM messages_fts ORDER BY rowid",
          "SELECT message_id, body_text, body_html FROM starred_message_bodies ORDER BY message_id",
          "SELECT * FROM starred_attachment_metadata ORDER BY id", "SELECT * FROM attachments ORDER BY id",
          "SELECT * FROM sent_correspondents ORDER BY account_id, address"}) {
        auto st = lease->prepare_uncached(sql);
        while (st.step()) {
            // Each row is prefixed by its query, so rows of different tables cannot match each
            // other.
            std::string row(sql);
            for (int i = 0; i < st.column_count(); ++i)
                row += "|" + (st.is_null(i) ? std::string("NULL") : st.get_text(i));
            out.push_back(std::move(row));
        }
    }
    // The full-text index agrees with its table (this fails with an error otherwise).
    lease->exec("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 0)");
    return out;
}

// A record of the fixture's account; every third one flagged and, unless headers only, complete (a
// starred copy), every fourth classified by the model, every fifth addressed to a second recipient.
MailSummary varied(const StoreFixture& f, const std::string& mailbox, std::uint32_t uid, int pass,
                   bool headers_only = false) {
    // Odd cases by example: uid 5 in pass 1 gives (5 + 1) % 3 == 0, so flagged and, unless headers
    // only, complete with body "body 5"; it is even, so read; uid % 5 == 0 adds a recipient
    // "friend2".
    auto m = f.record(mailbox, uid);
    m.subject = "Subject " + std::to_string(uid) + " pass " + std::to_string(pass);
    if ((uid + pass) % 3 == 0) {
        if (!headers_only) {
            m.content_state = std::string(kContentComplete);
            m.body_text = "body " + std::to_string(uid);
        }
        m.is_flagged = true;
    }
    // Parity of uid + pass flips is_read between passes, so updates change flags too.
    m.is_read = (uid + pass) % 2 == 0;
    if (uid % 4 == 0) {
        m.classification_source = "model";
        m.classification_confidence = 0.5;
        m.category = "updates";
    }
    if (uid % 5 == 0) m.to_addresses = "me@example.com, friend" + std::to_string(uid % 3) + "@example.com";
    // Writing to the sender makes it a correspondent: its model-classified mail is classified again.
    if (mailbox == "Sent" && uid % 6 == 0) m.to_addresses = "Sender <sender@example.com>";
    return m;
}

using Keys = std::vector<std::pair<std::string, std::uint32_t>>;

// Seeds both stores alike with `seed` (one upsert each), tombstones `tombstoned`, then writes `batch`
// one upsert after another into the first and as one batch into the second: both must hold the same.
void expect_batch_matches_one_by_one(const Keys& seed, const Keys& tombstoned, const Keys& batch,
                                     bool seed_headers_only, bool batch_headers_only) {
    // Two separate stores; the second gets the first's account id, since every record is built
    // from `one` and must belong to both.
    StoreFixture one, many;
    many.add_account(one.account);
    for (auto* f : {&one, &many}) {
        {
            auto lease = store_pool(f->store).acquire();
            // The seed goes into each store in one immediate transaction, one upsert per key, all
            // in pass 0.
            db::Transaction tx(*lease, db::Transaction::Kind::Immediate);
            for (const auto& [mailbox, uid] : seed)
                persist_message_with_flag_policy(tx, varied(one, mailbox, uid, 0, seed_headers_only),
                                                 MessageFlagPolicy::Overwrite());
            tx.commit();
        }
        // Tombstones are written after seeding, under the shared account id, so they stop only the
        // batch's records.
        for (const auto& [mailbox, uid] : tombstoned)
            f->exec("INSERT INTO mailbox_action_tombstones(account_id, mailbox, uid, created_at) VALUES (?, ?, ?, "
                    "'2024-01-01T00:00:00+00:00')",
                    one.account_text, mailbox, uid);
    }
    std::vector<MailSummary> records;
    for (const auto& [mailbox, uid] : batch)
        records.push_back(varied(one, mailbox, uid, static_cast<int>(records.size() % 7) + 1, batch_headers_only));

    std::vector<bool> written_one;
    {
        auto lease = store_pool(one.store).acquire();
        db::Transaction tx(*lease, db::Transaction::Kind::Immediate);
        for (const auto& m : records)
            written_one.push_back(persist_message_with_flag_policy(tx, m, MessageFlagPolicy::Overwrite()));
        tx.commit();
    }
    std::vector<bool> written_many;
    {
        auto lease = store_pool(many.store).acquire();
        db::Transaction tx(*lease, db::Transaction::Kind::Immediate);
        // The batch call returns one result per record, in the records' order, for comparison with
        // the one-by-one results.
        written_many = persist_messages_with_flag_policy(tx, records, MessageFlagPolicy::Overwrite());
        tx.commit();
    }
    EXPECT_EQ(written_many, written_one);
    const auto rows_one = dump_written_tables(one);
    // More rows than records, so the dump covers more than the messages table and an empty dump
    // cannot pass.
    EXPECT_GT(rows_one.size(), records.size());
    EXPECT_EQ(dump_written_tables(many), rows_one);
}

// Both ends are inclusive: range("INBOX", 1, 150) gives 150 keys; first past last gives none.
Keys range(const std::string& mailbox, std::uint32_t first, std::uint32_t last) {
    Keys out;
    for (std::uint32_t uid = first; uid <= last; ++uid) out.emplace_back(mailbox, uid);
    return out;
}

// Appends b after a, keeping order and duplicates, which the "a key twice" case relies on.
Keys joined(Keys a, const Keys& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(PersistBatch, WritesWhatOneUpsertAfterAnotherWrites) {
    struct Case {
        const char* name;
        Keys seed, tombstoned, batch;
        bool seed_headers_only = false, batch_headers_only = false;
    };
    // Each case seeds, tombstones and batches its own keys in two fresh stores, so cases share
    // nothing.
    const std::vector<Case> cases = {
        // Updates of every stored row (other subjects, flags, completeness) and new rows past two full
        // statements; the tombstoned UIDs stay out.
        {"updates and arrivals", range("INBOX", 1, 150), {{"INBOX", 7}, {"INBOX", 222}},
         joined(range("INBOX", 1, 150), range("INBOX", 151, 260))},
        // Another mailbox in the same batch, in an order that is not by UID.
        {"two mailboxes", range("Archive", 10, 40), {},
         joined(range("Archive", 40, 60), joined(range("INBOX", 1, 30), range("Archive", 1, 12)))},
        // A key twice: the second record updates what the first wrote.
        {"a key twice", range("INBOX", 1, 20), {}, joined(range("INBOX", 1, 30), range("INBOX", 5, 9))},
        // A sent mailbox: recipients become correspondents and reset model classifications of their mail.
        {"sent mailbox", range("INBOX", 1, 40), {}, joined(range("Sent", 1, 30), range("INBOX", 41, 60))},
        // Header-only records, as a sync writes them: over a store holding no starred copy, and over one
        // whose copies the batch's unflagged records take away.
        {"headers only", range("INBOX", 1, 40), {{"INBOX", 44}}, range("INBOX", 20, 90), true, true},
        {"headers only over starred copies", range("INBOX", 1, 40), {}, range("INBOX", 20, 90), false, true},
    };
    // The trace names the case in any failure inside the helper.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_batch_matches_one_by_one(c.seed, c.tombstoned, c.batch, c.seed_headers_only, c.batch_headers_only);
    }
}
