/*
 * Tests the IMAP response reader from raw text up to typed FETCH results. read_imap_values turns
 * one line into atoms, NIL, quoted strings, lists and literals, failing with protocol errors and
 * bounding nesting depth and value count. read_imap_response groups raw lines with their literal
 * payloads into items carrying tags, names and status codes, and fetch_responses builds typed
 * FETCH records on top of those items. read_imap_response_uids is a lighter pass that reads only
 * the UID, and it must split and fail exactly as the full reading does.
 */
#include "pelso/mail/imap/response.hpp"

#include "pelso/support/error.hpp"

#include "support/error_of.hpp"

#include <gtest/gtest.h>

using namespace pelso::imap;
using pelso::test::error_of;
using V = ImapValue;

namespace {

// Each payload becomes a literal with ImapLiteralItem::other() and no third value. The order of
// payloads must follow the order of the {n} announcements in the lines, since a mismatch is itself
// an error.
ImapResponse response_of(std::vector<std::string> lines, std::vector<std::string> literals = {}) {
    ImapResponse r;
    r.lines = std::move(lines);
    for (auto& l : literals) r.literals.push_back(ImapLiteral{std::move(l), ImapLiteralItem::other(), std::nullopt});
    return r;
}

}  // namespace

TEST(ImapValues, ReadsEveryKindOfValue) {
    struct Case {
        std::string text;
        std::vector<V> values;
    };
    // Several rules show here. NIL is matched in any case and keeps its spelling, but a quoted
    // "NIL" stays a string. Braces not closing a line stay plain atoms, and lists need no space
    // between them. UTF-8 bytes pass through quoted strings unchanged.
    const Case cases[] = {
        {"atom 12 \\Seen", {V::atom("atom"), V::atom("12"), V::atom("\\Seen")}},
        {"NIL nil \"NIL\"", {V{V::Kind::Nil, "NIL", {}}, V{V::Kind::Nil, "nil", {}}, V::quoted("NIL")}},
        {R"("a \"q\" and \\ back")", {V::quoted(R"(a "q" and \ back)")}},
        {"\"\"", {V::quoted("")}},
        {"()", {V::list({})}},
        {"(a (b (c)) \"d e\")",
         {V::list({V::atom("a"), V::list({V::atom("b"), V::list({V::atom("c")})}), V::quoted("d e")})}},
        {"  (a)(b)  ", {V::list({V::atom("a")}), V::list({V::atom("b")})}},
        {"{abc} {}", {V::atom("{abc}"), V::atom("{}")}},
        {"\"caf\xC3\xA9\"", {V::quoted("caf\xC3\xA9")}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_imap_values(c.text), c.values) << c.text;
}

TEST(ImapValues, MalformedInputFailsWithAClearError) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A trailing backslash escapes the would-be closing quote, so the last case is an unclosed
    // string rather than an empty escape.
    const Case cases[] = {
        {"(a (b)", "IMAP response is malformed: list is not closed"},
        {"a)", "IMAP response is malformed: unexpected \")\""},
        {"\"open", "IMAP response is malformed: quoted string is not closed"},
        {"\"ends in backslash\\", "IMAP response is malformed: quoted string is not closed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { read_imap_values(c.text); }), c.error) << c.text;
        // The catch only runs if the call throws, and error_of above has already required that.
        // This block adds that every one of these failures is of the protocol kind.
        try {
            read_imap_values(c.text);
        } catch (const pelso::Error& e) {
            EXPECT_TRUE(e.is(pelso::ErrorKind::protocol));
        }
    }
}

// Exactly kMaxResponseValueDepth nested lists are accepted and one more level is refused. Because
// a million unmatched openers fail with the same message, the depth check fires while lists are
// being opened, before any closing is needed.
TEST(ImapValues, DepthAndCountAreBounded) {
    std::string deep_ok(kMaxResponseValueDepth, '(');
    deep_ok += std::string(kMaxResponseValueDepth, ')');
    EXPECT_NO_THROW(read_imap_values(deep_ok));
    std::string too_deep(kMaxResponseValueDepth + 1, '(');
    too_deep += std::string(kMaxResponseValueDepth + 1, ')');
    EXPECT_EQ(error_of([&] { read_imap_values(too_deep); }), "IMAP response is malformed: lists nested too deeply");
    // A million opening parentheses fail at the bound instead of exhausting the stack.
    EXPECT_EQ(error_of([&] { read_imap_values(std::string(1'000'000, '(')); }),
              "IMAP response is malformed: lists nested too deeply");

    // kMaxResponseValues atoms separated by spaces are all returned. Appending one more atom is
    // refused, so the limit counts values, not characters.
    std::string many;
    for (std::size_t i = 0; i < kMaxResponseValues; ++i) many += "a ";
    EXPECT_EQ(read_imap_values(many).size(), kMaxResponseValues);
    many += "a";
    EXPECT_EQ(error_of([&] { read_imap_values(many); }), "IMAP response is malformed: too many values");
}

// number32 accepts up to 4294967295 and returns nullopt for 4294967296, which number64 still
// reads. Only an atom made wholly of digits is a number. Trailing letters, quoting and the empty
// atom all give nullopt.
TEST(ImapValues, NumbersHaveACheckedAccessor) {
    EXPECT_EQ(V::atom("4294967295").number32(), 4294967295u);
    EXPECT_EQ(V::atom("4294967296").number32(), std::nullopt);
    EXPECT_EQ(V::atom("4294967296").number64(), 4294967296u);
    EXPECT_EQ(V::atom("12a").number32(), std::nullopt);
    EXPECT_EQ(V::quoted("12").number32(), std::nullopt);
    EXPECT_EQ(V::atom("").number32(), std::nullopt);
}

// Seven lines become six items. The LIST line announcing {4} and the "\r\n" line after it form one
// item with two lines, and the literal becomes its third value. Capabilities come back uppercased
// (IMAP4rev1 becomes IMAP4REV1). Status text after a code keeps its own parentheses.
TEST(ImapResponses, GroupsLinesWithTheirLiteralsAndReadsStatusCodes) {
    auto items = read_imap_response(response_of(
        {"* OK [UIDVALIDITY 3857529045] UIDs valid\r\n", "* 172 EXISTS\r\n",
         "* LIST (\\HasNoChildren \\Sent) \"/\" {4}\r\n", "\r\n",
         "* CAPABILITY IMAP4rev1 IDLE\r\n", "+ go ahead\r\n",
         "D0003 NO [NONEXISTENT] Unknown mailbox (really)\r\n"},
        {"S\xC3\xA9nt"}));
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].name, "OK");
    EXPECT_EQ(items[0].code, "UIDVALIDITY");
    ASSERT_EQ(items[0].code_args.size(), 1u);
    EXPECT_EQ(items[0].code_args[0].number32(), 3857529045u);
    EXPECT_EQ(items[0].status_text, "UIDs valid");
    EXPECT_EQ(items[1].number, 172u);
    EXPECT_EQ(items[1].name, "EXISTS");
    EXPECT_EQ(items[2].name, "LIST");
    ASSERT_EQ(items[2].values.size(), 3u);
    EXPECT_EQ(items[2].values[2], V::literal("S\xC3\xA9nt"));
    EXPECT_EQ(items[2].lines.size(), 2u);
    EXPECT_EQ(response_capabilities(items), (std::vector<std::string>{"IMAP4REV1", "IDLE"}));
    EXPECT_EQ(items[4].type, ImapResponseItem::Type::Continuation);
    EXPECT_EQ(items[5].type, ImapResponseItem::Type::Tagged);
    EXPECT_EQ(items[5].tag, "D0003");
    EXPECT_EQ(items[5].name, "NO");
    EXPECT_EQ(items[5].code, "NONEXISTENT");
    EXPECT_EQ(items[5].status_text, "Unknown mailbox (really)");
}

TEST(ImapResponses, LiteralsMustMatchTheirAnnouncements) {
    // Both directions are checked: an announcement with no payload, and a payload with no
    // announcement.
    EXPECT_EQ(error_of([] { read_imap_response(response_of({"* 1 FETCH (BODY[] {3}\r\n", ")\r\n"})); }),
              "IMAP response omitted a declared literal");
    EXPECT_EQ(error_of([] { read_imap_response(response_of({"* 1 FETCH (UID 1)\r\n"}, {"abc"})); }),
              "IMAP response contains an unassociated literal");
    // Lines kept without their literals: the items around a literal are still read, the literal is empty.
    std::vector<std::string> lines{"* 1 FETCH (BODY[] {3}\r\n", " UID 5)\r\n"};
    // The span overload takes lines only, so the {3} announcement has no payload. The literal
    // reads as empty, yet the UID on the following line is still found.
    auto fetched = fetch_responses(std::span<const std::string>(lines));
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].uid, 5u);
    ASSERT_EQ(fetched[0].body_sections.size(), 1u);
    EXPECT_EQ(fetched[0].body_sections[0].value, V::literal(""));
}

// The literals sit inside a BODYSTRUCTURE parameter list and after a BODY[HEADER.FIELDS] section.
// The header literal even contains the word BODYSTRUCTURE without being mistaken for an item. The
// tagged OK line produces no FETCH record, so one result is expected.
TEST(FetchModel, ReadsTypedItemsWithLiteralsInsideLists) {
    auto fetched = fetch_responses(response_of(
        {"* 12 FETCH (UID 4827 FLAGS (\\Seen $Label \\FLAGGED) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
         "RFC822.SIZE 4286 MODSEQ (624140003) X-GM-MSGID 1278455344230334865 X-GM-LABELS (\\Inbox \"My Label\") "
         "BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"NAME\" {9}\r\n",
         ") NIL NIL \"7BIT\" 3028 92) BODY[HEADER.FIELDS (FROM \"SUBJECT\")] {24}\r\n",
         " BODY[]<0> NIL XUNKNOWN (1 2))\r\n", "D0001 OK done\r\n"},
        {"a \"b\" \\c", "Subject: BODYSTRUCTURE\r\n\r\n"}));
    ASSERT_EQ(fetched.size(), 1u);
    const auto& f = fetched[0];
    EXPECT_FALSE(f.error) << *f.error;
    EXPECT_EQ(f.sequence, 12u);
    EXPECT_EQ(f.uid, 4827u);
    // Flag lookup ignores case: "\seen" finds \Seen and "\Flagged" finds \FLAGGED.
    EXPECT_TRUE(f.has_flag("\\seen"));
    EXPECT_TRUE(f.has_flag("\\Flagged"));
    EXPECT_FALSE(f.has_flag("\\Answered"));
    EXPECT_EQ(f.internal_date, "17-Jul-1996 02:44:25 -0700");
    EXPECT_EQ(f.rfc822_size, 4286u);
    EXPECT_EQ(f.modseq, 624140003u);
    EXPECT_EQ(f.gmail_msgid, 1278455344230334865u);
    EXPECT_EQ(f.gmail_labels, (std::vector<std::string>{"\\Inbox", "My Label"}));
    ASSERT_TRUE(f.body_structure);
    // Eight items: "TEXT", "PLAIN", the parameter list, NIL, NIL, "7BIT", 3028 and 92.
    ASSERT_EQ(f.body_structure->items.size(), 8u);
    EXPECT_EQ(f.body_structure->items[2], V::list({V::quoted("NAME"), V::literal("a \"b\" \\c")}));
    ASSERT_EQ(f.body_sections.size(), 2u);
    // The section text is kept as sent, quotes included. BODY[]<0> gives an empty section with
    // origin 0 and a NIL value. The unknown XUNKNOWN item is kept in other, not dropped.
    EXPECT_EQ(f.body_sections[0].section, "HEADER.FIELDS (FROM \"SUBJECT\")");
    EXPECT_EQ(f.body_sections[0].value, V::literal("Subject: BODYSTRUCTURE\r\n\r\n"));
    EXPECT_EQ(f.body_sections[1].section, "");
    EXPECT_EQ(f.body_sections[1].origin, 0u);
    EXPECT_TRUE(f.body_sections[1].value.is_nil());
    ASSERT_EQ(f.other.size(), 1u);
    EXPECT_EQ(f.other[0].first, "XUNKNOWN");
}

// The line ends inside the BODYSTRUCTURE list. UID and FLAGS read before it survive, failed_item
// names the broken item, and no partial body structure is kept.
TEST(FetchModel, AnItemThatBreaksTheGrammarIsNamedAndTheItemsBeforeItAreKept) {
    std::vector<std::string> lines{"* 3 FETCH (UID 9 FLAGS (\\Seen) BODYSTRUCTURE (\"TEXT\" \"PLAIN\"\r\n"};
    auto fetched = fetch_responses(std::span<const std::string>(lines));
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].uid, 9u);
    EXPECT_TRUE(fetched[0].has_flag("\\Seen"));
    EXPECT_EQ(fetched[0].failed_item, "BODYSTRUCTURE");
    EXPECT_FALSE(fetched[0].body_structure);
}

// The quoted parameter holds text shaped like FLAGS (\Seen) UID 77. The expected UID 5 and empty
// flags prove the reader skips quoted content instead of scanning for item names.
TEST(FetchModel, TextInsideQuotedStringsNeverPosesAsAnItem) {
    std::vector<std::string> lines{
        "* 1 FETCH (BODYSTRUCTURE (\"IMAGE\" \"PNG\" (\"NAME\" \"FLAGS (\\\\Seen) UID 77\") NIL NIL \"BASE64\" 10) "
        "UID 5 FLAGS ())\r\n"};
    auto fetched = fetch_responses(std::span<const std::string>(lines));
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].uid, 5u);
    EXPECT_FALSE(fetched[0].has_flag("\\Seen"));
    EXPECT_EQ(fetched[0].flags, std::vector<std::string>{});
}

// Splitting a batch by message reads only each FETCH's UID; it must find exactly the UIDs, failures and
// groupings the full reading finds, malformed responses included.
TEST(FetchModel, ReadingOnlyUidsAgreesWithTheFullReading) {
    // One level over the depth bound, used to make a FETCH fail inside an unknown item's value.
    const std::string deep = std::string(kMaxResponseValueDepth + 1, '(') + std::string(kMaxResponseValueDepth + 1, ')');
    const std::vector<std::vector<std::string>> responses = {
        {"* 1 FETCH (UID 5 FLAGS (\\Seen) BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"UTF-8\") NIL NIL \"7BIT\" 3 1))\r\n",
         "* 2 FETCH (FLAGS () UID 6)\r\n", "A1 OK done\r\n"},
        // The UID after a literal, on the line that follows it; a second message without UID.
        {"* 1 FETCH (BODY[HEADER.FIELDS (FROM UID)] {12}\r\n", " UID 40)\r\n", "* 2 FETCH (FLAGS (\\Seen))\r\n",
         "* 3 EXISTS\r\n", "A1 OK\r\n"},
        // Text that looks like a UID inside quoted strings and sections.
        {"* 1 FETCH (BODYSTRUCTURE (\"IMAGE\" \"PNG\" (\"NAME\" \"UID 77 \\\" (\") NIL NIL \"BASE64\" 10) UID 5)\r\n"},
        // Broken before and after the UID.
        {"* 1 FETCH (FLAGS (\\Seen UID 3\r\n"},
        {"* 1 FETCH (UID 9 BODYSTRUCTURE (\"TEXT\" \"PLAIN\"\r\n", "* 2 FETCH (UID 10 X \"open)\r\n"},
        {"* 1 FETCH (X " + deep + " UID 4)\r\n", "* 2 FETCH (X ) UID 8)\r\n", "* 3 FETCH UID 8\r\n"},
        {"* 1 FETCH (BODY[HEADER {3}\r\n", "* 2 FETCH (UID 2 BODY[] NIL)\r\n"},
        {"* 1 FETCH (UID 12 MODSEQ (77) X-GM-LABELS (\"\\\\Inbox\" Work) BODY[]<0> {0}\r\n", ")\r\n"},
    };
    // For every batch and every item, the two readers must agree on grouped lines, item name,
    // whether a FETCH was found, UID, failed item and error text.
    for (const auto& lines : responses) {
        SCOPED_TRACE(lines.front());
        auto full = read_imap_response(std::span<const std::string>(lines));
        auto uids = read_imap_response_uids(std::span<const std::string>(lines));
        ASSERT_EQ(uids.size(), full.size());
        for (std::size_t i = 0; i < full.size(); ++i) {
            EXPECT_EQ(uids[i].lines, full[i].lines);
            EXPECT_EQ(uids[i].name, full[i].name);
            ASSERT_EQ(uids[i].fetch.has_value(), full[i].fetch.has_value());
            if (!full[i].fetch) continue;
            EXPECT_EQ(uids[i].fetch->uid, full[i].fetch->uid);
            EXPECT_EQ(uids[i].fetch->failed_item, full[i].fetch->failed_item);
            EXPECT_EQ(uids[i].fetch->error, full[i].fetch->error);
        }
    }
    // The cases above include UIDs found and lost to failures alike.
    auto first = read_imap_response_uids(std::span<const std::string>(responses[1]));
    ASSERT_TRUE(first[0].fetch);
    EXPECT_EQ(first[0].fetch->uid, 40u);
    auto broken = read_imap_response_uids(std::span<const std::string>(responses[3]));
    ASSERT_TRUE(broken[0].fetch);
    EXPECT_FALSE(broken[0].fetch->uid);
    EXPECT_TRUE(broken[0].fetch->error);
}
