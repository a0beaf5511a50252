/*
 * Tests the mail record formats: the stable message id built from account, mailbox and uid, and
 * the JSON text form of MailSummary, which is written, read back and rejected when malformed. It
 * also covers reading a MailSummary from a database row by column name, the JSON and row-text
 * forms of Attachment, and building a ModelClassificationUpdate from a message. Most tests start
 * from full_record(), which sets every field, and then reset or break one field at a time so each
 * check isolates a single rule.
 */
#include "pelso/storage/attachment.hpp"
#include "pelso/storage/mail_summary.hpp"
#include "pelso/storage/model_classification_update.hpp"

#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso;
using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Dereferenced without a check, so the literal must parse. Its to_string() form is the prefix of
// every stable id expected below.
const Uuid kAccount = *Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");

// Every optional is filled here so tests can reset single fields. The attachment and the token in
// unsubscribe_url exist so the writer can be shown to leave both out.
MailSummary full_record() {
    MailSummary m;
    m.id = stable_message_id(kAccount, "INBOX", 42);
    m.account_id = kAccount.to_string();
    m.mailbox = "INBOX";
    m.uid = 42;
    m.message_id = "<a@x>";
    m.in_reply_to = "<b@x>";
    m.reference_ids = "<c@x> <b@x>";
    m.thread_id = "c@x";
    m.subject = "Grüße \"quoted\"";
    m.from_name = "Ann";
    m.from_address = "ann@example.com";
    m.to_addresses = "Bob <bob@example.com>";
    m.cc_addresses = "cc@example.com";
    m.bcc_addresses = "";
    m.reply_to_addresses = "reply@example.com";
    // The 250 ms part exercises the fractional seconds, which the JSON writer prints as ".250".
    m.received_at = sys_days{year{2024} / 3 / 1} + hours{10} + milliseconds{250};
    m.snippet = "Hello";
    m.body_text = "Hello there";
    m.body_html = "<p>Hello</p>";
    m.content_state = "complete";
    m.unsubscribe_kind = "one_click";
    m.unsubscribe_url = "https://example.com/unsub?token=secret";
    m.is_read = true;
    m.is_flagged = false;
    m.has_attachments = true;
    m.category = "newsletters";
    m.classification_confidence = 0.75;
    m.classification_source = "model";
    m.classification_signals = "list-id: yes";
    // The fields run id, message_id, filename, mime_type, size_bytes, is_inline, presentation,
    // is_potentially_unsafe, as the JSON at the end shows. Here size_bytes 3 matches the three
    // payload bytes.
    m.attachments.push_back(AttachmentData{Attachment{"a1", m.id, "f.pdf", "application/pdf", 3, false,
                                                      AttachmentPresentation::Both, false},
                                           {1, 2, 3}});
    return m;
}

}  // namespace

// Cases: "::" in a mailbox becomes "__", an empty mailbox leaves two adjacent colons, and the
// largest uint32 uid is printed in full.
TEST(StableMessageId, JoinsAccountMailboxAndUid) {
    struct Case {
        const char* mailbox;
        std::uint32_t uid;
        const char* suffix;
    } cases[] = {
        {"INBOX", 42, ":INBOX:42"},
        {"Sent::Work", 7, ":Sent__Work:7"},
        {"", 1, "::1"},
        {"INBOX", 4294967295u, ":INBOX:4294967295"},
    };
    // The mailbox is streamed into the failure message so a failing case can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(stable_message_id(kAccount, c.mailbox, c.uid), kAccount.to_string() + c.suffix) << c.mailbox;
    // Kept as stored ids depend on it: ':' and '_' at the same place give one id.
    EXPECT_EQ(stable_message_id(kAccount, "a:b", 5), stable_message_id(kAccount, "a_b", 5));
}

// Key order is read by iterating the parsed object, so this relies on parse_strict keeping
// document order. There are 28 keys: every field except unsubscribe_url and attachments.
TEST(MailSummaryJson, WritesTwentyEightKeysInOrderWithoutTheUnsubscribeUrl) {
    auto text = mail_summary_to_json_text(full_record());
    EXPECT_THAT(text, Not(HasSubstr("unsubscribe_url")));
    EXPECT_THAT(text, Not(HasSubstr("secret")));
    auto j = json::parse_strict(text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "account_id", "mailbox", "uid", "message_id", "in_reply_to", "reference_ids",
                        "thread_id", "subject", "from_name", "from_address", "to_addresses", "cc_addresses",
                        "bcc_addresses", "reply_to_addresses", "received_at", "snippet", "body_text", "body_html",
                        "content_state", "unsubscribe_kind", "is_read", "is_flagged", "has_attachments",
                        "category", "classification_confidence", "classification_source",
                        "classification_signals"}));
    EXPECT_EQ(j["received_at"], "2024-03-01T10:00:00.250Z");
    EXPECT_EQ(j["uid"], 42);
    EXPECT_EQ(j["is_read"], true);

    // Reset optionals must appear as explicit nulls, not as missing keys.
    MailSummary none = full_record();
    none.message_id.reset();
    none.category.reset();
    none.classification_confidence.reset();
    auto jn = json::parse_strict(mail_summary_to_json_text(none));
    EXPECT_TRUE(jn["message_id"].is_null());
    EXPECT_TRUE(jn["category"].is_null());
    EXPECT_TRUE(jn["classification_confidence"].is_null());
}

// Once the two dropped fields are cleared from the original, equal serialized text means every
// written field survived the round trip.
TEST(MailSummaryJson, RoundTripDropsOnlyUnsubscribeUrlAndAttachments) {
    auto original = full_record();
    auto back = mail_summary_from_json_text(mail_summary_to_json_text(original));
    EXPECT_FALSE(back.unsubscribe_url);
    EXPECT_TRUE(back.attachments.empty());
    original.unsubscribe_url.reset();
    original.attachments.clear();
    EXPECT_EQ(mail_summary_to_json_text(back), mail_summary_to_json_text(original));
    // The time point is also compared directly so the 250 ms survives as a value, not only as
    // text.
    EXPECT_EQ(back.received_at, original.received_at);
    EXPECT_EQ(back.classification_confidence, 0.75);
    EXPECT_EQ(back.reference_ids, "<c@x> <b@x>");
}

TEST(MailSummaryJson, ReadingRules) {
    // Each case copies the writer's own valid output and changes one thing, so any failure comes
    // from that change alone.
    auto base = json::parse_strict(mail_summary_to_json_text(full_record()));

    // The reader accepts "unsubscribe_url" although the writer never emits it.
    auto with_url = base;
    with_url["unsubscribe_url"] = "mailto:x@y";
    EXPECT_EQ(json::read_as<MailSummary>(with_url).unsubscribe_url, "mailto:x@y");

    // A missing key and a null value both read as an empty optional.
    auto without_category = base;
    without_category.erase("category");
    EXPECT_FALSE(json::read_as<MailSummary>(without_category).category);
    auto null_category = base;
    null_category["category"] = nullptr;
    EXPECT_FALSE(json::read_as<MailSummary>(null_category).category);

    // An offset time is converted to UTC: 12:00 at +02:00 becomes 10:00. format_json_time writes
    // "Z" and leaves out a zero fraction, while format_store_time writes "+00:00".
    auto offset = base;
    offset["received_at"] = "2024-03-01T12:00:00+02:00";
    auto m = json::read_as<MailSummary>(offset);
    EXPECT_EQ(format_json_time(m.received_at), "2024-03-01T10:00:00Z");
    EXPECT_EQ(format_store_time(m.received_at), "2024-03-01T10:00:00+00:00");

    // Extra keys are ignored rather than rejected.
    auto unknown = base;
    unknown["future_key"] = 1;
    EXPECT_NO_THROW(json::read_as<MailSummary>(unknown));

    // Each text must throw Error, and its full_message must contain the fragment. The lambdas
    // break a single field of base. The raw cases show that duplicate keys and non-object
    // top-level values are refused.
    struct Bad {
        std::string text;
        std::string message;
    } bad[] = {
        {[&] { auto j = base; j.erase("cc_addresses"); return json::dump(j); }(), "missing field `cc_addresses`"},
        {[&] { auto j = base; j["uid"] = "7"; return json::dump(j); }(), "invalid type: string \"7\""},
        {[&] { auto j = base; j["received_at"] = "yesterday"; return json::dump(j); }(), "yesterday"},
        {"{\"id\":\"a\",\"id\":\"b\"}", "duplicate field `id`"},
        {"\"text\"", "expected struct MailSummary"},
        {"null", "expected struct MailSummary"},
    };
    // ADD_FAILURE only runs if the call returned. An exception other than Error escapes the loop
    // and fails the test.
    for (const auto& b : bad) {
        try {
            mail_summary_from_json_text(b.text);
            ADD_FAILURE() << "accepted: " << b.text;
        } catch (const Error& e) {
            EXPECT_THAT(e.full_message(), HasSubstr(b.message)) << b.text;
        }
    }
}

// The leading "extra" column shifts every position by one, so correct values prove from_row
// matches columns by name, not by index.
TEST(MailSummaryRow, ReadsColumnsByNameAndRefusesMismatchedValues) {
    test::TempDir dir;
    db::Connection c((dir / "rows.db").string(), {});
    c.exec(
        "CREATE TABLE m(extra TEXT, id TEXT, account_id TEXT, mailbox TEXT, uid INTEGER, message_id TEXT, "
        "in_reply_to TEXT, reference_ids TEXT, thread_id TEXT, subject TEXT, from_name TEXT, from_address TEXT, "
        "to_addresses TEXT, cc_addresses TEXT, bcc_addresses TEXT, reply_to_addresses TEXT, received_at TEXT, "
        "snippet TEXT, body_text TEXT, body_html TEXT, content_state TEXT, unsubscribe_kind TEXT, "
        "unsubscribe_url TEXT, is_read INTEGER, is_flagged INTEGER, has_attachments INTEGER, category TEXT, "
        "classification_confidence REAL, classification_source TEXT, classification_signals TEXT)");
    // The integer 1 in the REAL column is read as 1.0. The ".5" fraction reads back as 500 ms.
    // NULL body_html and category are accepted because those fields are optional, while '' fills
    // the required text fields.
    c.exec(
        "INSERT INTO m VALUES ('ignored', 'id1', 'acc', 'INBOX', 9, NULL, NULL, '<r@x>', 't', 's', NULL, 'f@x', "
        "'to', '', '', '', '2024-03-01T10:00:00.5+00:00', 'snip', '', NULL, 'headers_only', NULL, 'https://u', 1, "
        "0, 1, NULL, 1, 'user', 'sig')");
    {
        auto st = c.prepare_uncached("SELECT * FROM m");
        ASSERT_TRUE(st.step());
        auto m = from_row<MailSummary>(st);
        EXPECT_EQ(m.id, "id1");
        EXPECT_EQ(m.uid, 9);
        EXPECT_FALSE(m.message_id);
        EXPECT_EQ(m.reference_ids, "<r@x>");
        EXPECT_EQ(m.unsubscribe_url, "https://u");
        EXPECT_TRUE(m.is_read);
        EXPECT_FALSE(m.is_flagged);
        EXPECT_EQ(m.classification_confidence, 1.0);
        // The store format always prints three fractional digits, so ".5" becomes ".500".
        EXPECT_EQ(format_store_time(m.received_at), "2024-03-01T10:00:00.500+00:00");
        EXPECT_TRUE(m.attachments.empty());
    }
    // Each update gets its own db::Transaction inside one loop iteration. Each expected fragment
    // names only the column that update touches: NULL in a required text field, text in an integer
    // column, and an unparsable time.
    struct Bad {
        const char* update;
        const char* message;
    } bad[] = {
        {"UPDATE m SET subject = NULL", "unexpected null in column `subject`"},
        {"UPDATE m SET uid = 'nine'", "mismatched types in column `uid`"},
        {"UPDATE m SET received_at = 'soon'", "received_at"},
    };
    for (const auto& b : bad) {
        db::Transaction tx(c);
        c.exec(b.update);
        auto st = c.prepare_uncached("SELECT * FROM m");
        ASSERT_TRUE(st.step());
        try {
            from_row<MailSummary>(st);
            ADD_FAILURE() << b.update;
        } catch (const Error& e) {
            EXPECT_THAT(e.full_message(), HasSubstr(b.message));
        }
    }
    // A row that lacks the other columns must also throw Error.
    auto partial = c.prepare_uncached("SELECT id FROM m");
    ASSERT_TRUE(partial.step());
    EXPECT_THROW(from_row<MailSummary>(partial), Error);
}

// Keys are written in field order, and the presentation is written in lowercase.
TEST(AttachmentRecord, JsonAndRowForms) {
    Attachment a{"m:mime-v1:2", "m", "report.pdf", "application/pdf", 1234, true, AttachmentPresentation::Downloadable,
                 true};
    EXPECT_EQ(attachments_to_json_text({a}),
              "[{\"id\":\"m:mime-v1:2\",\"message_id\":\"m\",\"filename\":\"report.pdf\",\"mime_type\":"
              "\"application/pdf\",\"size_bytes\":1234,\"is_inline\":true,\"presentation\":\"downloadable\","
              "\"is_potentially_unsafe\":true}]");
    EXPECT_EQ(attachments_to_json_text({}), "[]");
    EXPECT_TRUE(attachments_from_json_text("[]").empty());

    // An absent presentation defaults to Unknown and is written back as "unknown". By contrast,
    // the two bool fields are required, and an explicit null presentation is rejected below.
    auto no_presentation = attachments_from_json_text(
        R"([{"id":"i","message_id":"m","filename":"f","mime_type":"t","size_bytes":1,"is_inline":false,"is_potentially_unsafe":false}])");
    ASSERT_EQ(no_presentation.size(), 1u);
    EXPECT_EQ(no_presentation[0].presentation, AttachmentPresentation::Unknown);
    EXPECT_THAT(attachments_to_json_text(no_presentation), HasSubstr("\"presentation\":\"unknown\""));

    struct Bad {
        const char* text;
        const char* message;
    } bad[] = {
        {R"([{"id":"i","message_id":"m","filename":"f","mime_type":"t","size_bytes":1,"is_potentially_unsafe":false}])",
         "missing field `is_inline`"},
        {R"([{"id":"i","message_id":"m","filename":"f","mime_type":"t","size_bytes":1,"is_inline":false}])",
         "missing field `is_potentially_unsafe`"},
        {R"([{"id":"i","message_id":"m","filename":"f","mime_type":"t","size_bytes":1,"is_inline":false,"is_potentially_unsafe":false,"presentation":"inline"}])",
         "unknown variant `inline`, expected one of `unknown`, `embedded`, `downloadable`, `both`"},
        {R"([{"id":"i","message_id":"m","filename":"f","mime_type":"t","size_bytes":1,"is_inline":false,"is_potentially_unsafe":false,"presentation":null}])",
         "invalid type: null"},
        {R"([5])", "expected struct Attachment"},
    };
    // This uses the same pattern as above: reaching ADD_FAILURE means the text was wrongly
    // accepted.
    for (const auto& b : bad) {
        try {
            attachments_from_json_text(b.text);
            ADD_FAILURE() << b.text;
        } catch (const Error& e) {
            EXPECT_THAT(e.full_message(), HasSubstr(b.message)) << b.text;
        }
    }

    // Row text is case-sensitive, so "Embedded" is refused. message() is compared exactly, so the
    // error text is part of the contract.
    EXPECT_EQ(presentation_from_row_text("both"), AttachmentPresentation::Both);
    try {
        presentation_from_row_text("Embedded");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "invalid value \"Embedded\" for enum AttachmentPresentation");
    }
}

// from_message copies the id and text fields from the message and takes category and confidence
// from the result. The bool becomes known_sender. policy_version comes out as "2" even though no
// argument supplies it.
TEST(ModelClassificationUpdate, CopiesTheMessageAndTheResult) {
    auto m = full_record();
    auto u = ModelClassificationUpdate::from_message(m, ModelClassification{"people", std::nullopt}, true, "owner",
                                                     "rev-1");
    EXPECT_EQ(u.id, m.id);
    EXPECT_EQ(u.category, "people");
    EXPECT_FALSE(u.classification_confidence);
    EXPECT_EQ(u.from_name, m.from_name);
    EXPECT_EQ(u.subject, m.subject);
    EXPECT_EQ(u.body_text, m.body_text);
    EXPECT_EQ(u.classification_signals, m.classification_signals);
    EXPECT_TRUE(u.known_sender);
    EXPECT_EQ(u.revision_owner, "owner");
    EXPECT_EQ(u.model_revision, "rev-1");
    EXPECT_EQ(u.policy_version, "2");
}
