/*
 * Tests for the conversation layer. The first checks are pure functions: a mailbox key's family is
 * the text before its first "::", Trash and Spam are shown only from their own family, and copies
 * of one message are folded by Message-ID. The same holds for building a conversation summary with
 * its JSON shape and for reading a ConversationTarget from JSON. The CompleteConversation tests
 * then run Store::complete_conversation against a database filled through StoreFixture. The
 * helpers `row` and `ids_of` reduce each case to a mailbox, a time and a Message-ID in, and an
 * ordered id list out.
 */
#include "store_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso;
using namespace pelso::test;
using ::testing::ElementsAre;

namespace {

// Account, thread, sender, content state and read flag are fixed, so in each case only the id,
// mailbox key, receive time and Message-ID differ.
MailSummary row(std::string id, std::string mailbox, Timestamp received, std::optional<std::string> message_id) {
    MailSummary m;
    m.id = std::move(id);
    m.account_id = "acct";
    m.mailbox = std::move(mailbox);
    m.thread_id = "thread";
    m.received_at = received;
    m.message_id = std::move(message_id);
    m.from_address = "sender@example.com";
    m.content_state = "complete";
    m.is_read = true;
    return m;
}

// Keeps the rows' order, so each expectation checks ordering as well as membership.
std::vector<std::string> ids_of(const std::vector<MailSummary>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
}

// "::x" gives an empty family, so the separator is the two-character "::". Lowercase "sent" is not
// special, so family names match case-sensitively. INBOX is the only listed family that is not
// special.
TEST(MailboxFamilies, FamilyIsThePartBeforeTheFirstSeparator) {
    struct Case {
        const char* key;
        const char* family;
        bool special;
    } cases[] = {
        {"INBOX", "INBOX", false},       {"Sent", "Sent", true},
        {"Sent::Sent Items", "Sent", true}, {"Trash::a::b", "Trash", true},
        {"Spam", "Spam", true},          {"Drafts", "Drafts", true},
        {"Archive::All", "Archive", true}, {"sent", "sent", false},
        {"", "", false},                 {"::x", "", false},
    };
    // Each case checks both the family and whether that family counts as special; the key is
    // streamed so a failure names its case.
    for (const auto& c : cases) {
        EXPECT_EQ(mailbox_family(c.key), c.family) << c.key;
        EXPECT_EQ(is_special_mailbox_family(mailbox_family(c.key)), c.special) << c.key;
    }
}

// With no target, INBOX is shown but Trash and Spam are hidden. Archive is shown from INBOX, so
// only Trash and Spam are restricted here. A namespaced target such as "Trash::Deleted Items"
// still admits a plain "Trash" row, so the target is compared by family too.
TEST(MailboxFamilies, TrashAndSpamAreShownOnlyFromTheirOwnFamily) {
    struct Case {
        const char* row;
        std::optional<std::string> target;
        bool allowed;
    } cases[] = {
        {"INBOX", std::nullopt, true},
        {"Trash", std::nullopt, false},
        {"Spam::Junk", std::nullopt, false},
        {"Archive", "INBOX", true},
        {"Trash", "INBOX", false},
        {"Trash::Deleted Items", "Sent", false},
        {"Spam", "Archive", false},
        {"Trash", "Trash", true},
        {"Trash::Deleted Items", "Trash", true},
        {"Trash", "Trash::Deleted Items", true},
        {"INBOX", "Trash", false},
        {"Spam", "Trash", false},
        {"Spam::Junk", "Spam", true},
        {"Trash", "Spam", false},
        {"trash", "INBOX", true},  // families are case-sensitive
    };
    // The row-based and key-based forms must agree on every case; the row's other fields are left
    // empty.
    for (const auto& c : cases) {
        ConversationTarget target;
        target.mailbox = c.target;
        EXPECT_EQ(target_allows_mailbox(row("id", c.row, {}, std::nullopt), target), c.allowed)
            << c.row << " from " << c.target.value_or("(none)");
        EXPECT_EQ(mailbox_allowed_for_target(c.row, c.target), c.allowed);
    }
}

// Copies share a Message-ID compared case-insensitively ("<m1@x>" folds with "<M1@X>"). The
// earliest received_at is kept. On a tie, the copy whose family equals the target is kept, then
// the lowest id. In the last case, y (t0) and x (t1) share <m1@x> and fold into y. The result is
// ordered by (received_at, id): y at t0, then z at t1.
TEST(Conversations, CopiesFoldIntoTheEarliestCopyPreferringTheTargetFamily) {
    const Timestamp t0 = at(2024, 5, 1, 9), t1 = at(2024, 5, 1, 10);
    struct Case {
        const char* name;
        std::vector<MailSummary> rows;
        std::optional<std::string> target;
        std::vector<std::string> kept;
    } cases[] = {
        {"same instant, target family wins",
         {row("b-inbox", "INBOX", t0, "<m1@x>"), row("a-archive", "Archive", t0, "<M1@X>")},
         "INBOX",
         {"b-inbox"}},
        {"same instant, no target: lowest id",
         {row("b-inbox", "INBOX", t0, "<m1@x>"), row("a-archive", "Archive", t0, "<m1@x>")},
         std::nullopt,
         {"a-archive"}},
        {"earlier copy wins whatever the target",
         {row("inbox", "INBOX", t1, "<m1@x>"), row("archive", "Archive", t0, "<m1@x>")},
         "INBOX",
         {"archive"}},
        {"namespaced target matches no family",
         {row("b", "Sent::Work", t0, "<m1@x>"), row("a", "INBOX", t0, "<m1@x>")},
         "Sent::Work",
         {"a"}},
        {"family target matches namespaced keys",
         {row("b", "Sent::Work", t0, "<m1@x>"), row("a", "INBOX", t0, "<m1@x>")},
         "Sent",
         {"b"}},
        {"rows without a Message-ID never fold",
         {row("b", "INBOX", t0, std::nullopt), row("a", "INBOX", t0, std::nullopt)},
         std::nullopt,
         {"a", "b"}},
        {"an unparseable Message-ID is its own message",
         {row("b", "INBOX", t0, "m1@x"), row("a", "INBOX", t0, "m1@x")},
         std::nullopt,
         {"a", "b"}},
        {"distinct messages keep (received_at, id) order",
         {row("z", "INBOX", t1, "<m2@x>"), row("y", "INBOX", t0, "<m1@x>"), row("x", "Archive", t1, "<m1@x>")},
         std::nullopt,
         {"y", "z"}},
    };
    for (auto& c : cases) EXPECT_EQ(ids_of(deduplicate_message_copies(c.rows, c.target)), c.kept) << c.name;
}

// a and b share <m1@x> at the same instant, so with target INBOX they fold into a. That leaves a,
// c (+1h) and d (+2h) as messages. source_messages keeps the input order c, b, a, d. b is unread
// and has attachments, and though it is folded away, it still sets unread and has_attachments.
TEST(Conversations, SummaryValuesComeFromEveryRowCopiesIncluded) {
    const Timestamp t0 = at(2024, 5, 1, 9);
    auto a = row("a", "INBOX", t0, "<m1@x>");
    a.from_name = "Ann";
    auto b = row("b", "Archive", t0, "<m1@x>");
    b.is_read = false;
    b.has_attachments = true;
    auto c = row("c", "INBOX", t0 + std::chrono::hours(1), "<m2@x>");
    c.from_address = "ann@example.com";
    c.from_name = std::string();
    auto d = row("d", "INBOX", t0 + std::chrono::hours(2), "<m3@x>");
    d.from_address = "ann@example.com";

    // The id is the account, a colon, then the thread key unchanged, so colons inside the key
    // survive.
    auto conv = mail_conversation_from_sources("acct", "key:with:colons", {c, b, a, d}, "INBOX");
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->id, "acct:key:with:colons");
    EXPECT_THAT(ids_of(conv->messages), ElementsAre("a", "c", "d"));
    EXPECT_THAT(ids_of(conv->source_messages), ElementsAre("c", "b", "a", "d"));
    EXPECT_EQ(conv->latest.id, "d");
    EXPECT_EQ(conv->message_count, 3u);
    EXPECT_TRUE(conv->unread);
    EXPECT_TRUE(conv->has_attachments);
    // A name, an empty name and a bare address are three labels.
    EXPECT_THAT(conv->participants, ElementsAre("", "Ann", "ann@example.com", "sender@example.com"));

    // An empty source list yields no conversation rather than an empty one.
    EXPECT_FALSE(mail_conversation_from_sources("acct", "t", {}, std::nullopt));
}

// The test relies on items() yielding keys in the order to_json inserted them, so it pins the
// serialised key order, not just the key names.
TEST(Conversations, JsonKeysAreCamelCaseInOrder) {
    auto conv = mail_conversation_from_sources("acct", "t", {row("a", "INBOX", at(2024, 1, 1), "<m@x>")}, std::nullopt);
    ASSERT_TRUE(conv);
    auto j = to_json(*conv);
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("id", "accountId", "threadId", "messages", "sourceMessages", "latest",
                                  "messageCount", "unread", "hasAttachments", "participants"));
    EXPECT_EQ(j["messageCount"], 1);
    EXPECT_EQ(j["latest"]["id"], "a");
}

// Only accountId is required. An absent field and an explicit null both leave an optional empty,
// and an extra field such as windowLabel is accepted.
TEST(ConversationTargets, ReadFromCamelCaseJson) {
    const std::string account = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    auto only_account = json::read_as<ConversationTarget>(json::parse_strict(R"({"accountId":")" + account + R"("})"));
    EXPECT_EQ(only_account.account_id.to_string(), account);
    EXPECT_FALSE(only_account.thread_id);
    EXPECT_FALSE(only_account.mailbox);

    auto full = json::read_as<ConversationTarget>(json::parse_strict(
        R"({"accountId":")" + account +
        R"(","threadId":null,"localMessageId":"l","rfcMessageId":"<r@x>","mailbox":"Trash","windowLabel":"w"})"));
    EXPECT_FALSE(full.thread_id);
    EXPECT_EQ(full.local_message_id, "l");
    EXPECT_EQ(full.rfc_message_id, "<r@x>");
    EXPECT_EQ(full.mailbox, "Trash");

    struct Bad {
        std::string json;
        std::string message;
    } bad[] = {
        {R"({"threadId":"t"})", "missing field `accountId`"},
        {R"({"accountId":"not-a-uuid"})", "a formatted UUID string"},
        {R"({"accountId":5})", "a formatted UUID string"},
        {R"({"accountId":")" + account + R"(","mailbox":7})", "invalid type"},
        {R"("text")", "struct ConversationTarget"},
    };
    // A case that parses is recorded with ADD_FAILURE and the loop goes on. Each failure must
    // throw Error whose full message contains the expected text.
    for (const auto& b : bad) {
        try {
            json::read_as<ConversationTarget>(json::parse_strict(b.json));
            ADD_FAILURE() << b.json << " was accepted";
        } catch (const Error& e) {
            EXPECT_THAT(e.full_message(), ::testing::HasSubstr(b.message)) << b.json;
        }
    }
}

// Each test gets its own store from StoreFixture and one fresh account.
class CompleteConversation : public ::testing::Test, public StoreFixture {
protected:
    Uuid account = add_account();
};

// Five messages share thread "m1@x", each with a stored body and classification signals, so the
// test can check that bodies are emptied and the Trash and Spam rule applied.
TEST_F(CompleteConversation, AppliesTheTrashRuleAndCarriesNoBodies) {
    const Timestamp t0 = at(2024, 5, 1, 9);
    // Returns the message id that insert assigns, which the expectations compare against.
    auto add = [&](const char* mailbox, std::int64_t uid, const char* message_id, Timestamp at) {
        Msg m;
        m.mailbox = mailbox;
        m.uid = uid;
        m.message_id = message_id;
        m.thread_id = "m1@x";
        m.received_at = at;
        m.body_text = "stored body";
        m.classification_signals = "signals";
        return insert(account, m);
    };
    auto inbox = add("INBOX", 1, "<m1@x>", t0);
    auto trash = add("Trash", 2, "<m1@x>", t0);
    auto trash_ns = add("Trash::Deleted Items", 3, "<m2@x>", t0 + std::chrono::hours(1));
    auto archive = add("Archive", 4, "<m3@x>", t0 + std::chrono::hours(2));
    auto spam = add("Spam", 5, "<m4@x>", t0 + std::chrono::hours(3));

    const std::string acct = account.to_string();
    // From Trash, only the Trash family shows: trash and trash_ns. These have different
    // Message-IDs, so neither folds away.
    auto from_trash = store.complete_conversation(acct, "m1@x", std::string("Trash"));
    ASSERT_TRUE(from_trash);
    EXPECT_THAT(ids_of(from_trash->source_messages), ElementsAre(trash, trash_ns));
    EXPECT_THAT(ids_of(from_trash->messages), ElementsAre(trash, trash_ns));

    // From INBOX or with no target, Trash and Spam rows drop out and the INBOX copy of <m1@x>
    // stands in for the Trash copy.
    for (std::optional<std::string> target : {std::optional<std::string>("INBOX"), std::optional<std::string>()}) {
        auto conv = store.complete_conversation(acct, "m1@x", target);
        ASSERT_TRUE(conv);
        EXPECT_THAT(ids_of(conv->source_messages), ElementsAre(inbox, archive));
        EXPECT_EQ(conv->id, acct + ":m1@x");
        for (const auto& m : conv->source_messages) {
            EXPECT_EQ(m.body_text, "");
            EXPECT_FALSE(m.body_html);
            EXPECT_EQ(m.classification_signals, "");
            EXPECT_EQ(m.snippet, "snippet");
        }
    }
    // Spam's own family shows just the spam row.
    auto from_spam = store.complete_conversation(acct, "m1@x", std::string("Spam"));
    ASSERT_TRUE(from_spam);
    EXPECT_THAT(ids_of(from_spam->messages), ElementsAre(spam));

    // An unknown thread or an unknown account both give no conversation.
    EXPECT_FALSE(store.complete_conversation(acct, "no-such-thread", std::nullopt));
    EXPECT_FALSE(store.complete_conversation(Uuid::new_v4().to_string(), "m1@x", std::nullopt));
}

// A thread whose only message is in Spam gives nothing when asked for from INBOX, not an empty
// conversation.
TEST_F(CompleteConversation, AThreadLeftOnlyInSpamIsAbsentFromElsewhere) {
    Msg m;
    m.mailbox = "Spam";
    m.thread_id = "t";
    insert(account, m);
    EXPECT_FALSE(store.complete_conversation(account.to_string(), "t", std::string("INBOX")));
    EXPECT_TRUE(store.complete_conversation(account.to_string(), "t", std::string("Spam")));
}

}  // namespace
