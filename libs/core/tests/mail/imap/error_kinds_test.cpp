/*
 * Checks that every IMAP failure path raises an Error that carries a kind, a message that starts
 * with the expected text and, for a tagged NO or BAD, the bracketed response code. Each case
 * throws from a lambda, and test::thrown_error catches what it raised. The second test shows that
 * a refusal wrapped with context keeps its kind but no longer passes the predicates that look for
 * the command's own refusal.
 */
#include "pelso/mail/imap/framing.hpp"
#include "pelso/mail/imap/paging.hpp"
#include "pelso/mail/imap/parsers.hpp"

#include "support/error_of.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace pelso;
using namespace pelso::imap;

// Callers branch on these kinds (and on the refusal's code) instead of reading the texts, which stay
// exactly as they were.
TEST(ImapErrorKinds, EachRaiseSiteSaysWhatKindOfFailureItIs) {
    // The message field is only a prefix, checked with starts_with, so "IMAP response exceeds the
    // " matches the whole text whatever limit follows it. The code field is empty when the reply
    // has no bracketed code, and it is expected upper-cased: "[nonexistent]" yields "NONEXISTENT".
    struct Case {
        const char* what;
        std::function<void()> raise;
        std::string message;
        ErrorKind kind;
        std::string code;
    } cases[] = {
        {"tagged NO with a code", [] { throw command_refusal("D0007 NO [nonexistent] Unknown Mailbox"); },
         "IMAP command failed: D0007 NO [nonexistent] Unknown Mailbox", ErrorKind::refused, "NONEXISTENT"},
        {"tagged BAD without a code", [] { throw command_refusal("D0008 BAD Error in IMAP command"); },
         "IMAP command failed: D0008 BAD Error in IMAP command", ErrorKind::refused, ""},
        {"too many literals", [] { reserve_imap_literal_budget(100000, 0, 1, 1 << 20); },
         "IMAP response exceeds the ", ErrorKind::budget, ""},
        {"literal budget", [] { reserve_imap_literal_budget(0, 0, (2u << 20), 1u << 20); },
         "IMAP response literals exceed the 1 MiB safety limit", ErrorKind::budget, ""},
        {"transcript budget", [] { reserve_imap_transcript_budget(0, std::size_t(1) << 40); },
         "IMAP response transcript exceeds MIME safety limit", ErrorKind::budget, ""},
        {"line break in a string", [] { quote_imap("a\r\nb"); }, "IMAP string contains CR, LF or NUL",
         ErrorKind::invalid_input, ""},
        {"UIDVALIDITY changed", [] { verify_mailbox_uid_validity(7, 8, "moving"); },
         "mailbox identity changed; sync the account before moving this message", ErrorKind::conflict, ""},
        {"short snapshot page", [] { parse_mailbox_snapshot_page({"* 1 FETCH (UID 10 FLAGS ())\r\n"}, 2); },
         "IMAP mailbox snapshot page was incomplete: expected 2 messages, received 1", ErrorKind::protocol, ""},
        {"SEARCH without results", [] { parse_search_uids({"D0001 OK done\r\n"}); },
         "IMAP server omitted SEARCH results", ErrorKind::protocol, ""},
    };
    // ASSERT_TRUE returns from the whole test, so a lambda that throws nothing stops the remaining
    // cases too.
    for (const auto& c : cases) {
        // Labels every failure with the case name, since all cases share these few assertions.
        SCOPED_TRACE(c.what);
        auto e = test::thrown_error(c.raise);
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->message().starts_with(c.message)) << e->message();
        // Prints the actual kind as text when it does not match.
        EXPECT_EQ(e->kind(), c.kind) << to_string(e->kind());
        EXPECT_EQ(e->response_code(), c.code);
    }
}

// Both predicates accept only the bare refusal. After with_context the chain still reports
// ErrorKind::refused, but neither predicate matches, so a caller cannot take a wrapped error for
// the command's own NO.
TEST(ImapErrorKinds, OnlyTheUnwrappedRefusalIsTheCommandsRefusal) {
    Error refusal = command_refusal("D0003 NO [NONEXISTENT] gone");
    EXPECT_TRUE(is_command_refusal(refusal));
    EXPECT_TRUE(imap_error_confirms_nonexistent(refusal));
    Error wrapped = refusal.with_context("could not select");
    EXPECT_EQ(wrapped.kind(), ErrorKind::refused);  // the kind travels with the chain
    EXPECT_FALSE(is_command_refusal(wrapped));
    EXPECT_FALSE(imap_error_confirms_nonexistent(wrapped));
}
