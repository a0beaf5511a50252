// The context text built from stored messages.

#include "pelso/ai/ai.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso;
using namespace pelso::ai;

// The offset +02:00 is normalized to UTC, so 10:00 becomes 08:00+00:00; the body's own
// "\n\n---\n\n" is kept verbatim.
TEST(AiContext, FormatsEachMessageAsABlockInTheOrderGiven) {
    MailSummary a;
    a.from_name = "Ann Example";
    a.from_address = "ann@example.com";
    a.subject = "Budget";
    a.received_at = *parse_rfc3339("2024-03-07T10:00:00+02:00");
    a.body_text = "We agreed.\n\n---\n\nTrailing";
    MailSummary b;
    b.from_address = "bob@example.net";
    b.subject = "";
    b.received_at = *parse_rfc3339("2024-03-08T09:15:30.250Z");
    b.body_text = "";
    // Blocks are joined by "\n\n---\n\n"; nothing follows the last block, even when its body is
    // empty.
    EXPECT_EQ(format_messages({a, b}),
              "From: Ann Example <ann@example.com>\nSubject: Budget\nDate: 2024-03-07T08:00:00+00:00\n\n"
              "We agreed.\n\n---\n\nTrailing"
              "\n\n---\n\n"
              "From:  <bob@example.net>\nSubject: \nDate: 2024-03-08T09:15:30.250+00:00\n\n");
    EXPECT_THAT(format_messages({b, a}), testing::StartsWith("From:  <bob@example.net>\nSubject: \nDate: 2024-03-08T09:15:30.250+00:00\n\n\n\n---\n\nFrom: Ann"));
    // An empty list yields an empty string, not a lone separator.
    EXPECT_EQ(format_messages({}), "");
}
