// The small rules of a synchronisation run: the stored HIGHESTMODSEQ text, the batch size, the JSON of
// the result and the reading of Gmail labels.

#include "mail/sync/sync_run.hpp"
#include "pelso/mail/imap/framing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

using namespace pelso;
using namespace pelso::mail;
using ::testing::ElementsAre;

namespace {

// Each case shows that parse_stored_modseq accepts at most one leading plus followed only by
// digits. The value one past the uint64 maximum yields nullopt rather than wrapping to zero. An
// empty text, a lone plus, a minus sign, a trailing letter and a leading space are each refused.
TEST(SyncHelpers, AStoredModseqIsAnOptionalPlusAndDigitsWithoutOverflow) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"42", 42},
        {"+42", 42},
        {"0", 0},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"42a", std::nullopt},
        {" 42", std::nullopt},
    };
    // Quoting the input in apostrophes makes a failing case readable, so the empty case prints as
    // ''.
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_stored_modseq(text), expected) << "'" << text << "'";
}

// Both bounds are inclusive: 0 is lifted to 1, 7 and 50 pass unchanged, and 250 is cut to 50.
TEST(SyncHelpers, TheBatchSizeIsClampedToOneThroughFifty) {
    EXPECT_EQ(clamp_sync_batch_size(0), 1u);
    EXPECT_EQ(clamp_sync_batch_size(7), 7u);
    EXPECT_EQ(clamp_sync_batch_size(50), 50u);
    EXPECT_EQ(clamp_sync_batch_size(250), 50u);
}

TEST(SyncHelpers, TheResultSerialisesCountFirst) {
    SyncResult result;
    result.synced_count = 3;
    MailSummary m;
    m.id = "a:INBOX:1";
    result.new_messages.push_back(m);
    auto j = to_json(result);
    // This relies on the JSON object keeping insertion order: sorted keys would put "newMessages"
    // before "syncedCount", and begin() would name that key instead.
    EXPECT_EQ(j.begin().key(), "syncedCount");
    EXPECT_EQ(j["syncedCount"], 3);
    ASSERT_EQ(j["newMessages"].size(), 1u);
    EXPECT_EQ(j["newMessages"][0]["id"], "a:INBOX:1");
}

TEST(SyncHelpers, GmailLabelsAreReadFromTheirItemOnly) {
    using sync_detail::gmail_labels;
    // Atoms and quoted strings are both read from the item's list, and backslash escapes inside
    // quotes are undone, so the third label comes out as a "q" with plain quote marks.
    EXPECT_THAT(gmail_labels({"* 1 FETCH (UID 5 X-GM-LABELS (\\Inbox \"Work stuff\" \"a \\\"q\\\"\") FLAGS ())\r\n"}),
                ElementsAre("\\Inbox", "Work stuff", "a \"q\""));
    // The item name matches in lower case too, and an empty list yields no labels.
    EXPECT_THAT(gmail_labels({"* 1 FETCH (UID 5 x-gm-labels () FLAGS ())\r\n"}), ElementsAre());
    // Text a sender controls, inside a quoted string, is not the item.
    EXPECT_THAT(gmail_labels({"* 1 FETCH (UID 5 BODYSTRUCTURE (\"text\" \"plain\" (\"name\" \"X-GM-LABELS (\\\\Inbox)\") "
                              "NIL NIL \"7bit\" 1 1 NIL NIL NIL NIL) X-GM-LABELS (\\Important))\r\n"}),
                ElementsAre("\\Important"));
    // A response without the item yields an empty list, not an error.
    EXPECT_THAT(gmail_labels({"* 1 FETCH (UID 5 FLAGS ())\r\n"}), ElementsAre());
}

TEST(SyncHelpers, RefusalsAndLiteralBudgetErrorsAreToldApart) {
    using imap::is_command_refusal;
    using sync_detail::is_response_budget_error;
    // The refusal is built from a tagged NO line; in this test only this constructor gives an
    // error the refusal kind.
    const Error refusal = imap::command_refusal("D0004 NO [NONEXISTENT] no");
    EXPECT_TRUE(is_command_refusal(refusal));
    EXPECT_FALSE(is_command_refusal(Error("IMAP command timed out", ErrorKind::timeout)));
    // Wrapping a refusal in context stops it from counting as one, so a caller has to test before
    // adding context.
    EXPECT_FALSE(is_command_refusal(refusal.with_context("outer")));
    // A text that reads like a refusal is not one without the kind the framing gives it.
    EXPECT_FALSE(is_command_refusal(Error("IMAP command failed: D0004 NO x")));
    // Every error this builds has the budget kind, so the cases below turn on the text alone.
    auto budget = [](const char* text) { return Error(text, ErrorKind::budget); };
    EXPECT_TRUE(is_response_budget_error(budget("IMAP literal exceeds the 8 KiB per-message safety limit at UID 2")));
    EXPECT_TRUE(is_response_budget_error(budget("IMAP response literals exceed the 1 MiB safety limit")));
    EXPECT_TRUE(is_response_budget_error(budget("mime_raw_message_too_large")));
    EXPECT_TRUE(is_response_budget_error(budget("IMAP response exceeds the 64 literal safety limit")));
    EXPECT_TRUE(is_response_budget_error(budget("IMAP response transcript exceeds MIME safety limit")));
    EXPECT_TRUE(is_response_budget_error(budget("IMAP response contains too many lines")));
    // The line reader's limit reaches the caller wrapped in the command's context.
    EXPECT_TRUE(is_response_budget_error(
        budget("IMAP response line exceeds MIME safety limit").with_context("IMAP connection closed during command")));
    // The kind alone is not enough: a command-size limit is a budget error but not a response
    // budget error.
    EXPECT_FALSE(is_response_budget_error(budget("IMAP command exceeds safety limit")));
    EXPECT_FALSE(is_response_budget_error(Error("IMAP connection closed during command", ErrorKind::io)));
    // The text matches a budget message, but the kind is refused, so it is rejected.
    EXPECT_FALSE(is_response_budget_error(Error("mime_raw_message_too_large", ErrorKind::refused)));
}

}  // namespace
