/*
 * Tests the IMAP string and response parsers one function at a time, mostly as tables of input
 * lines with the value or exact error message each one must give. They cover quoting outgoing
 * strings, reading astrings and SEARCH results, reading numeric response codes and a SELECT's
 * mailbox identity, judging whether two identities are stable, and detecting capabilities,
 * COPYUID, nonexistent-mailbox refusals and IDLE notices that invalidate state. Error messages are
 * compared in full, so changing any wording in the parsers means changing these strings.
 */
#include "pelso/mail/imap/parsers.hpp"

#include "pelso/mail/imap/framing.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

using namespace pelso::imap;
using pelso::test::error_of;
using Lines = std::vector<std::string>;

TEST(QuoteImap, QuotesEscapesAndSendsWhatAQuotedStringCannotCarryAsALiteral) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Plain text is quoted, with backslash and double quote escaped and tab kept as is, while
    // non-ASCII text is sent as a literal whose count is in bytes: "Entwürfe" is 8 characters but
    // 9 bytes.
    const Case cases[] = {
        {"INBOX", "\"INBOX\""},
        {"", "\"\""},
        {"a\\b\"c", "\"a\\\\b\\\"c\""},
        {"Sent Items", "\"Sent Items\""},
        {"tab\there", "\"tab\there\""},
        {"Entwürfe", "{9}\r\nEntwürfe"},
        {"p\xc3\xa4ss\"word", "{10}\r\np\xc3\xa4ss\"word"},
    };
    // Literal contents are not escaped, so the double quote inside the password stays raw and
    // counts as one of the 10 bytes.
    for (const auto& c : cases) EXPECT_EQ(quote_imap(c.in), c.out) << c.in;
}

TEST(QuoteImap, RefusesLineBreaksAndNulWithoutEchoingTheText) {
    // The NUL case uses the length constructor because a string literal would stop at the embedded
    // NUL.
    for (std::string bad : {std::string("pass\r\nD0002 DELETE INBOX"), std::string("a\nb"), std::string("a\rb"),
                            std::string("nul\0byte", 8)}) {
        std::string message = error_of([&] { quote_imap(bad); });
        // The message is fixed and never contains the refused text, which may be a password.
        EXPECT_EQ(message, "IMAP string contains CR, LF or NUL");
    }
}

TEST(ParseAstring, QuotedAtomsAndRefusals) {
    // Each result pairs the value with the unread rest of the input, including its leading space.
    auto a = parse_imap_astring("INBOX rest");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first, "INBOX");
    EXPECT_EQ(a->second, " rest");
    // Inside quotes, backslash-quote and backslash-backslash are unescaped to one character each.
    auto q = parse_imap_astring("\"Sent \\\"Items\\\\\" tail");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->first, "Sent \"Items\\");
    EXPECT_EQ(q->second, " tail");
    // NIL is returned as the atom text, not as an absent value.
    auto nil = parse_imap_astring("NIL");
    ASSERT_TRUE(nil);
    EXPECT_EQ(nil->first, "NIL");
    EXPECT_EQ(nil->second, "");
    // Literal forms, an unclosed quote and a backslash that escapes the closing quote are all
    // refused.
    for (const char* none : {"", "{5}", "~{5}", "\"unclosed", "\"ends with backslash\\"})
        EXPECT_FALSE(parse_imap_astring(none)) << none;
}

TEST(ParseSearchUids, Table) {
    struct Case {
        Lines lines;
        std::vector<std::uint32_t> uids;
        std::string error;
    };
    // The SEARCH keyword matches regardless of case and extra spaces; UIDs keep the server's order
    // and duplicates, while a longer word like SEARCHING or a tagged line does not count.
    const Case cases[] = {
        {{"* SEARCH 3 1 2 3\r\n", "D0004 OK done\r\n"}, {3, 1, 2, 3}, ""},
        {{"* search\r\n", "D0004 OK\r\n"}, {}, ""},
        {{"  * SEARCH   7  \r\n"}, {7}, ""},
        {{"* SEARCHING 1\r\n"}, {}, "IMAP server omitted SEARCH results"},
        {{"D0004 OK SEARCH done\r\n"}, {}, "IMAP server omitted SEARCH results"},
        {{"* SEARCH 1\r\n", "* SEARCH 2\r\n"}, {}, "IMAP server returned multiple SEARCH results"},
        {{"* SEARCH 1 x2\r\n"}, {}, "IMAP SEARCH returned malformed UID \"x2\": invalid digit found in string"},
        {{"* SEARCH 4294967296\r\n"},
         {},
         "IMAP SEARCH returned malformed UID \"4294967296\": number too large to fit in target type"},
        {{"* SEARCH 5 0\r\n"}, {}, "IMAP SEARCH returned invalid UID 0"},
    };
    // An empty expected error marks a case that must parse, which works because no real error
    // message is empty.
    for (const auto& c : cases) {
        if (c.error.empty()) {
            EXPECT_EQ(parse_search_uids(c.lines), c.uids) << c.lines[0];
        } else {
            EXPECT_EQ(error_of([&] { parse_search_uids(c.lines); }), c.error) << c.lines[0];
        }
    }
}

TEST(ResponseCodes, NumbersAndUidValidity) {
    // Codes are matched regardless of case, spaces inside the brackets are tolerated, and a line
    // whose number fails to parse is skipped in favour of a later one.
    Lines lines{"* OK [uidvalidity 77] ok\r\n", "* OK [UIDNEXT abc] bad\r\n", "* OK [UIDNEXT  12 ] good\r\n",
                "* OK [HIGHESTMODSEQ 18446744073709551615]\r\n"};
    EXPECT_EQ(parse_imap_response_code_number(lines, "UIDVALIDITY"), 77u);
    EXPECT_EQ(parse_imap_response_code_number(lines, "UIDNEXT"), 12u);
    EXPECT_EQ(parse_imap_response_code_number(lines, "HIGHESTMODSEQ"), 18446744073709551615ull);
    EXPECT_EQ(parse_imap_response_code_number(lines, "MISSING"), std::nullopt);
    EXPECT_EQ(parse_uid_validity(lines), 77u);
    // UIDVALIDITY is 32 bits, so 4294967296 (2^32) gives no value, as does a code whose bracket is
    // never closed.
    EXPECT_EQ(parse_uid_validity({"* OK [UIDVALIDITY 4294967296]\r\n"}), std::nullopt);
    EXPECT_EQ(parse_uid_validity({"* OK [UIDVALIDITY 5\r\n"}), std::nullopt);
}

TEST(MailboxIdentity, ParsedFromSelect) {
    Lines select{"* FLAGS (\\Seen)\r\n",       "* 12 EXISTS\r\n",
                 "* 0 RECENT\r\n",             "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
                 "* OK [UIDNEXT 4392] next\r\n", "* OK [HIGHESTMODSEQ 715194045007]\r\n",
                 "D0002 OK [READ-WRITE]\r\n"};
    MailboxIdentity id = parse_mailbox_identity(select);
    EXPECT_EQ(id.exists, 12u);
    EXPECT_EQ(id.uid_validity, 3857529045u);
    EXPECT_EQ(id.uid_next, 4392u);
    EXPECT_EQ(id.highest_modseq, 715194045007ull);

    EXPECT_EQ(error_of([] { parse_mailbox_identity({"* OK [UIDVALIDITY 1]\r\n"}); }),
              "IMAP server omitted EXISTS after SELECT");
    // The limit is inclusive: exactly 1000000 messages parses, even with a lowercase EXISTS.
    EXPECT_EQ(error_of([] { parse_mailbox_identity({"* 1000001 EXISTS\r\n", "* OK [UIDVALIDITY 1]\r\n"}); }),
              "IMAP mailbox contains more than the supported 1000000 messages");
    EXPECT_EQ(parse_mailbox_identity({"* 1000000 exists\r\n", "* OK [UIDVALIDITY 1]\r\n"}).exists, 1000000u);
    EXPECT_EQ(error_of([] { parse_mailbox_identity({"* 3 EXISTS\r\n"}); }),
              "IMAP server omitted UIDVALIDITY after SELECT");
    // A count that does not parse is skipped in favour of a later line.
    EXPECT_EQ(parse_mailbox_identity({"* x EXISTS\r\n", "* 4 EXISTS\r\n", "* OK [UIDVALIDITY 1]\r\n"}).exists, 4u);
    // A UIDNEXT beyond 32 bits is dropped, and an identity without UIDNEXT is never stable, even
    // compared with itself.
    MailboxIdentity big_next =
        parse_mailbox_identity({"* 3 EXISTS\r\n", "* OK [UIDVALIDITY 1]\r\n", "* OK [UIDNEXT 4294967296]\r\n"});
    EXPECT_FALSE(big_next.uid_next);
    EXPECT_FALSE(mailbox_identity_is_stable(big_next, big_next));
}

TEST(MailboxIdentity, Stability) {
    MailboxIdentity base{10, 5, 100, 7};
    struct Case {
        MailboxIdentity later;
        bool stable;
    };
    // Every field must match except the last: it may be absent on either side, but two differing
    // values are unstable, and a missing UIDNEXT later is unstable.
    const Case cases[] = {
        {{10, 5, 100, 7}, true},
        {{10, 5, 100, std::nullopt}, true},
        {{10, 5, 100, 8}, false},
        {{11, 5, 100, 7}, false},
        {{10, 6, 100, 7}, false},
        {{10, 5, 101, 7}, false},
        {{10, 5, std::nullopt, 7}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(mailbox_identity_is_stable(base, c.later), c.stable);
    EXPECT_TRUE(mailbox_identity_is_stable({10, 5, 100, std::nullopt}, {10, 5, 100, 9}));
}

TEST(MailboxIdentity, UidValidityCheck) {
    // On a mismatch the message names the action that was attempted, here "saving".
    EXPECT_NO_THROW(verify_mailbox_uid_validity(7, 7, "opening"));
    EXPECT_EQ(error_of([] { verify_mailbox_uid_validity(7, 8, "saving"); }),
              "mailbox identity changed; sync the account before saving this message");
}

TEST(Nonexistent, OnlyTheErrorsOwnMessageCounts) {
    // A refusal only confirms a nonexistent mailbox when its own response code says so, matched
    // regardless of case; added context, another code or the bare words are not enough.
    pelso::Error refusal = command_refusal("D0003 NO [nonexistent] Unknown Mailbox: Gone");
    EXPECT_EQ(refusal.message(), "IMAP command failed: D0003 NO [nonexistent] Unknown Mailbox: Gone");
    EXPECT_TRUE(imap_error_confirms_nonexistent(refusal));
    EXPECT_FALSE(imap_error_confirms_nonexistent(refusal.with_context("could not select")));
    EXPECT_FALSE(imap_error_confirms_nonexistent(command_refusal("D0003 NO [TRYCREATE] no")));
    EXPECT_FALSE(imap_error_confirms_nonexistent(command_refusal("D0003 NO Unknown Mailbox")));
    // The code must be the refusal's own, not a word in some other error's text.
    EXPECT_FALSE(imap_error_confirms_nonexistent(pelso::Error("IMAP command failed: D0003 NO [NONEXISTENT]")));
}

TEST(Capabilities, Table) {
    // Capabilities are read from an untagged CAPABILITY line or a tagged OK's [CAPABILITY] code
    // and compared as whole words regardless of case, so IDLEX and XCONDSTORE match nothing.
    Lines untagged{"* CAPABILITY IMAP4rev1 idle UidPlus CONDSTORE\r\n", "D0001 OK\r\n"};
    Lines tagged{"D0001 OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] Logged in\r\n"};
    Lines near{"* CAPABILITY IMAP4rev1 IDLEX XCONDSTORE\r\n"};
    EXPECT_TRUE(supports_idle(untagged));
    EXPECT_TRUE(supports_condstore(untagged));
    EXPECT_TRUE(supports_uidplus(untagged));
    EXPECT_TRUE(supports_idle(tagged));
    EXPECT_FALSE(supports_uidplus(tagged));
    EXPECT_FALSE(supports_idle(near));
    EXPECT_FALSE(supports_condstore(near));
}

TEST(CopyUid, Table) {
    // Only a single copied UID yields a value; ranges and lists give none.
    EXPECT_EQ(parse_copy_uid({"D0005 OK [COPYUID 38505 304 3956] Done\r\n"}), 3956u);
    EXPECT_EQ(parse_copy_uid({"D0005 OK [COPYUID 38505 304:306 3956:3958] Done\r\n"}), std::nullopt);
    EXPECT_EQ(parse_copy_uid({"D0005 OK [COPYUID 38505 304,305 3956,3957] Done\r\n"}), std::nullopt);
    EXPECT_EQ(parse_copy_uid({"* OK [copyuid 1 2 3]\r\n"}), std::nullopt);
    // A COPYUID whose UID does not parse is skipped, and a later valid one is used.
    EXPECT_EQ(parse_copy_uid({"* OK [COPYUID 1 2 x]\r\n", "D0005 OK [COPYUID 1 2 9]\r\n"}), 9u);
}

TEST(IdleInvalidation, Table) {
    struct Case {
        const char* line;
        bool invalidates;
    };
    // New messages, expunges, VANISHED and FETCH lines that carry FLAGS invalidate, matched
    // regardless of case and leading spaces; a FETCH with only a UID, status lines, continuations
    // and tagged replies do not.
    const Case cases[] = {
        {"* 23 EXISTS\r\n", true},
        {"  * 3 expunge\r\n", true},
        {"* 4 FETCH (FLAGS (\\Seen))\r\n", true},
        {"* 4 FETCH (UID 9)\r\n", false},
        {"* VANISHED 41:43\r\n", true},
        {"* OK Still here\r\n", false},
        {"+ idling\r\n", false},
        {"D0004 OK IDLE terminated\r\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_idle_invalidation(c.line), c.invalidates) << c.line;
}
