/*
 * Exercises the IMAP framing helpers and an in-memory line reader; each test feeds literal strings
 * and checks the parsed value or the error text. The helpers find literal announcements, the data
 * item a literal belongs to, FETCH UIDs, tagged status and BYE. They also pick literals out of an
 * ImapResponse by UID and section, falling back to quoted or NIL section contents on the response
 * lines. Budget checks cap the literal count, the total literal bytes and the transcript size. The
 * reader tests drive read_imap_line_limited and read_exact through MemoryStream, which hands out
 * three bytes per read, so each line spans several reads.
 */
#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/imap/framing.hpp"

#include "support/error_of.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace pelso::imap;
using pelso::test::error_of;

// A count is taken only from a "{n}" or "{n+}" that ends the line right before CRLF.
// 18446744073709551615 is the largest std::uint64_t and is accepted. One more, an empty count, a
// non-digit, a space before CRLF or a missing opening brace all give nullopt.
TEST(Framing, LiteralLength) {
    struct Case {
        const char* line;
        std::optional<std::uint64_t> n;
    };
    const Case cases[] = {
        {"* 1 FETCH (UID 4 BODY[] {5}\r\n", 5},
        {"* 1 FETCH (BODY[] {0}\r\n", 0},
        {"* 1 FETCH (BODY[] {7+}\r\n", 7},
        {"* 1 FETCH (BODY[] {18446744073709551615}\r\n", 18446744073709551615ull},
        {"* 1 FETCH (BODY[] {18446744073709551616}\r\n", std::nullopt},
        {"* 1 FETCH (BODY[] {}\r\n", std::nullopt},
        {"* 1 FETCH (BODY[] {12a}\r\n", std::nullopt},
        {"* 1 FETCH (BODY[] {5} \r\n", std::nullopt},
        {"* 1 FETCH (BODY[] 5}\r\n", std::nullopt},
        {"* OK done\r\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(literal_length(c.line), c.n) << c.line;
}

// Each line stops just before a literal's brace, and the expected item is the data item whose
// value that literal is.
TEST(Framing, LiteralDataItem) {
    struct Case {
        const char* line;
        ImapLiteralItem item;
    };
    // The item name keeps the server's case ("body[1.2]"). A brace inside an open BODYSTRUCTURE
    // list gives body_structure, while one after a closed BODYSTRUCTURE belongs to the following
    // BODY[TEXT]. "BODY[x]" inside a quoted string is not taken, and RFC822.TEXT is other. With no
    // closing bracket, the section name runs on to the end of the line, brace included.
    const Case cases[] = {
        {"* 1 FETCH (UID 3 BODY[HEADER.FIELDS (FROM SUBJECT)] {12}",
         ImapLiteralItem::body_section("BODY[HEADER.FIELDS (FROM SUBJECT)]")},
        {"* 1 FETCH (body[1.2] {4}", ImapLiteralItem::body_section("body[1.2]")},
        {"* 1 FETCH (BODYSTRUCTURE (\"text\" \"plain\" {3}", ImapLiteralItem::body_structure()},
        {"* 1 FETCH (BODYSTRUCTURE (...) BODY[TEXT] {3}", ImapLiteralItem::body_section("BODY[TEXT]")},
        {"* 1 FETCH (X-GM-LABELS (\"BODY[x]\") {3}", ImapLiteralItem::other()},
        {"* 1 FETCH (RFC822.TEXT {3}", ImapLiteralItem::other()},
        {"* 1 FETCH (BODY[HEADER {3}", ImapLiteralItem::body_section("BODY[HEADER {3}")},
    };
    for (const auto& c : cases) EXPECT_EQ(literal_data_item(c.line), c.item) << c.line;
}

TEST(Framing, FetchLineRecognition) {
    struct Uid {
        const char* line;
        std::optional<std::uint32_t> uid;
    };
    // UID is found in any case and in any position, but not inside a quoted string. Its value must
    // fit std::uint32_t, so 4294967295 parses and 4294967296 gives nullopt. The last case is the
    // rest of a FETCH after a literal: it has no "* n FETCH" prefix, yet still yields its UID.
    const Uid uids[] = {
        {"* 3 FETCH (UID 42 FLAGS ())", 42},
        {"* 3 FETCH (flags () uid 7)", 7},
        {"* 3 FETCH (X-GM-LABELS (\"UID 9\") UID 10)", 10},
        {"* 3 FETCH (X-GM-LABELS (\"UID 9\"))", std::nullopt},
        {"* 3 FETCH (UID 0)", 0},
        {"* 3 FETCH (UID 4294967295)", 4294967295u},
        {"* 3 FETCH (UID 4294967296)", std::nullopt},
        {"* 3 FETCH (UID x)", std::nullopt},
        {" UID 40)\r\n", 40},
    };
    for (const auto& c : uids) EXPECT_EQ(fetch_uid_from_line(c.line), c.uid) << c.line;

    // Leading spaces before the asterisk are skipped and FETCH matches in any case; a tagged line,
    // or another untagged response such as EXISTS, is not a FETCH start.
    EXPECT_TRUE(is_untagged_fetch_start("   * 5 fetch (UID 1)"));
    EXPECT_TRUE(is_untagged_fetch_start("* 5 FETCH (UID 1)"));
    EXPECT_FALSE(is_untagged_fetch_start("D0001 FETCH (UID 1)"));
    EXPECT_FALSE(is_untagged_fetch_start("* 5 EXISTS"));
}

TEST(Framing, TaggedStatusAndBye) {
    // tagged_status_is_ok is given the text after the tag, starting with its space. OK must be a
    // whole word in any case, so " OKAY", " NO denied" and an empty string are all false.
    EXPECT_TRUE(tagged_status_is_ok(" OK done"));
    EXPECT_TRUE(tagged_status_is_ok(" ok"));
    EXPECT_FALSE(tagged_status_is_ok(" OKAY"));
    EXPECT_FALSE(tagged_status_is_ok(" NO denied"));
    EXPECT_FALSE(tagged_status_is_ok(""));

    // BYE matches in any case after optional leading spaces and must end at a space, at CRLF or at
    // the end of the line; "BYEBYE" and a tagged BYE do not count.
    EXPECT_TRUE(is_bye_line("* BYE server shutting down\r\n"));
    EXPECT_TRUE(is_bye_line("   * bye now"));
    EXPECT_TRUE(is_bye_line("* BYE"));
    EXPECT_TRUE(is_bye_line("* BYE\r\n"));
    EXPECT_FALSE(is_bye_line("* BYEBYE"));
    EXPECT_FALSE(is_bye_line("D0001 BYE"));
}

TEST(Framing, LiteralBudgets) {
    // The arguments read as literals counted so far, bytes used so far, the new literal's bytes
    // and the byte budget. 63 is still under the count limit of 64, and 10 + 5 = 15 fits within
    // 100, so the new total 15 comes back.
    EXPECT_EQ(reserve_imap_literal_budget(63, 10, 5, 100), 15u);
    // The count is checked on its own: 64 literals already counted fail even with no bytes used.
    EXPECT_EQ(error_of([] { reserve_imap_literal_budget(64, 0, 1, 100); }),
              "IMAP response exceeds the 64 literal safety limit");
    // UINT64_MAX + 1 would wrap, so the sum is checked for overflow before it is compared with the
    // budget.
    EXPECT_EQ(error_of([] { reserve_imap_literal_budget(0, UINT64_MAX, 1, UINT64_MAX); }),
              "IMAP literal byte count overflow");
    // Two MiB are asked against a 1 MiB budget; the budget prints in MiB because 1024 * 1024 is a
    // whole number of MiB.
    EXPECT_EQ(error_of([] { reserve_imap_literal_budget(0, 0, 2 * 1024 * 1024, 1024 * 1024); }),
              "IMAP response literals exceed the 1 MiB safety limit");
    // The budget is named as it is: a snippet's 8 KiB budget once read "0 MiB".
    const std::pair<std::uint64_t, const char*> limits[] = {
        {8192, "IMAP response literals exceed the 8 KiB safety limit"},
        {25 * 8192, "IMAP response literals exceed the 200 KiB safety limit"},
        {2 * 1024 * 1024 + 5, "IMAP response literals exceed the 2097157 bytes safety limit"},
        {100, "IMAP response literals exceed the 100 bytes safety limit"},
    };
    // The unit follows exact divisibility: 8192 prints as 8 KiB and 204800 as 200 KiB. 2097157 (2
    // MiB plus 5) and 100 are no whole number of KiB, so they print as bytes. Each case asks for
    // one byte more than its budget.
    for (const auto& [budget, text] : limits)
        EXPECT_EQ(error_of([budget = budget] { reserve_imap_literal_budget(0, 0, budget + 1, budget); }), text);
    // The transcript may be filled exactly to kMaxResponseTextBytes and the new total is returned.
    // One byte past that fails, and SIZE_MAX + 1 is reported as an overflow instead of wrapping.
    EXPECT_EQ(reserve_imap_transcript_budget(0, kMaxResponseTextBytes), kMaxResponseTextBytes);
    EXPECT_EQ(error_of([] { reserve_imap_transcript_budget(kMaxResponseTextBytes, 1); }),
              "IMAP response transcript exceeds MIME safety limit");
    EXPECT_EQ(error_of([] { reserve_imap_transcript_budget(SIZE_MAX, 1); }), "IMAP response transcript size overflow");
}

TEST(Framing, BackfillGivesTheUidToWaitingLiteralsOnly) {
    std::vector<ImapLiteral> literals(3);
    literals[0].uid = 5;
    std::vector<std::size_t> waiting{1, 2};
    // waiting holds the indices of literals read before their FETCH's UID was seen. Backfilling
    // gives UID 9 to indices 1 and 2 only, leaves literal 0 at UID 5, and empties the list so a
    // later FETCH cannot reassign them.
    backfill_fetch_literal_uids(literals, waiting, 9);
    EXPECT_EQ(literals[0].uid, 5u);
    EXPECT_EQ(literals[1].uid, 9u);
    EXPECT_EQ(literals[2].uid, 9u);
    EXPECT_TRUE(waiting.empty());
}

TEST(Framing, TakingLiteralsByUidAndSection) {
    ImapResponse r;
    r.literals.push_back({"structure", ImapLiteralItem::body_structure(), 4});
    r.literals.push_back({"head-of-3", ImapLiteralItem::body_section("BODY[HEADER.FIELDS (FROM)]"), 3});
    r.literals.push_back({"part-of-4", ImapLiteralItem::body_section("BODY[1.2]"), 4});
    r.literals.push_back({"head-of-4", ImapLiteralItem::body_section("body[header]"), 4});
    r.literals.push_back({"short", ImapLiteralItem::body_section("BODY[HEAD]"), 5});

    // A header literal is matched by UID and by a HEADER section in any case. Taking it removes it
    // from the response, so asking again for UID 4 finds nothing.
    auto head = r.take_header_literal_for(4);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->data, "head-of-4");
    EXPECT_FALSE(r.take_header_literal_for(4));
    EXPECT_FALSE(r.take_header_literal_for(5));  // "HEAD" is shorter than six characters
    // A body literal is matched by UID and by the exact section text inside the brackets; UID 3
    // has no part 1.2.
    auto part = r.take_body_literal_for(4, "1.2");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->data, "part-of-4");
    EXPECT_FALSE(r.take_body_literal_for(3, "1.2"));
    // Only the two taken literals are gone; the rest keep their order.
    ASSERT_EQ(r.literals.size(), 3u);
    EXPECT_EQ(r.literals[0].data, "structure");
    EXPECT_EQ(r.literals[1].data, "head-of-3");
    // body_item_section strips "BODY[" and the closing bracket, keeping the spaces and parentheses
    // inside.
    EXPECT_EQ(body_item_section("BODY[HEADER.FIELDS (A B)]"), "HEADER.FIELDS (A B)");
}

// A section's content is an nstring: besides a literal, a quoted string (Cyrus sends an empty section as
// "") or NIL, each taken as the literal it stands for.
TEST(Framing, SectionsSentAsQuotedStringsOrNil) {
    struct Case {
        const char* line;
        const char* section;  // nullptr: the header section
        std::optional<std::string> expected;
    };
    // With no stored literal, the value is read from the FETCH line itself. A quoted string is
    // unescaped, and NIL counts as empty content. A different UID, "3.MIME" when "3" is asked for,
    // or TEXT when the header is asked for gives nothing.
    const std::vector<Case> cases{
        {"* 2 FETCH (UID 2 BODY[3] \"\")\r\n", "3", ""},
        {"* 2 FETCH (UID 2 BODY[1.MIME] \"\")\r\n", "1.MIME", ""},
        {"* 2 FETCH (BODY[2] \"a \\\"b\\\"\" UID 2)\r\n", "2", "a \"b\""},
        {"* 2 FETCH (UID 2 BODY[2] NIL)\r\n", "2", ""},
        {"* 2 FETCH (UID 2 BODY[HEADER] \"\")\r\n", nullptr, ""},
        {"* 2 FETCH (UID 2 body[header.fields (from)] \"From: a\")\r\n", nullptr, "From: a"},
        // Another message's section, or another section of this one, is not it.
        {"* 3 FETCH (UID 3 BODY[3] \"\")\r\n", "3", std::nullopt},
        {"* 2 FETCH (UID 2 BODY[3.MIME] \"\")\r\n", "3", std::nullopt},
        {"* 2 FETCH (UID 2 BODY[TEXT] \"\")\r\n", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        ImapResponse r;
        // The tagged completion follows the FETCH so the lookup sees a whole response.
        r.lines = {c.line, "a1 OK done\r\n"};
        auto got = c.section ? r.take_body_literal_for(2, c.section) : r.take_header_literal_for(2);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
        if (!got) continue;
        EXPECT_EQ(got->data, *c.expected) << c.line;
        EXPECT_EQ(got->uid, 2u);
        // The result is built as a BodySection literal that carries the UID asked for.
        EXPECT_EQ(got->item.kind, ImapLiteralItem::Kind::BodySection);
    }
    // A literal of the same section still comes first.
    ImapResponse both;
    both.lines = {"* 2 FETCH (UID 2 BODY[3] {4}\r\n", ")\r\n", "a1 OK done\r\n"};
    // The line and a stored literal both name BODY[3] of UID 2, and the stored literal's data is
    // returned, not text from the line.
    both.literals.push_back({"real", ImapLiteralItem::body_section("BODY[3]"), 2});
    EXPECT_EQ(both.take_body_literal_for(2, "3")->data, "real");
}

TEST(Framing, TagFormat) {
    // A tag is "D" plus the number zero-padded to four digits; a fifth digit widens the tag
    // instead of being cut off.
    EXPECT_EQ(format_tag(1), "D0001");
    EXPECT_EQ(format_tag(42), "D0042");
    EXPECT_EQ(format_tag(12345), "D12345");
}

// --- the line reader over an in-memory stream

#include "mail/imap/io.hpp"
#include "support/async_run.hpp"

#include <asio/post.hpp>

namespace {

// Hands out its bytes a few at a time, then reports the end of the stream.
struct MemoryStream {
    // data is the whole stream, chunk caps each read, and pos counts the bytes handed out so far.
    std::string data;
    std::size_t chunk = 3;
    std::size_t pos = 0;
    using executor_type = asio::any_io_executor;

    template <class Buffer, class Token>
    auto async_read_some(const Buffer& buffer, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this, buffer](auto handler) {
                // Each read copies the smallest of chunk, the caller's buffer size and what
                // remains; when nothing remains, asio::error::eof is reported with zero bytes.
                std::size_t n = std::min({chunk, buffer.size(), data.size() - pos});
                std::memcpy(buffer.data(), data.data() + pos, n);
                pos += n;
                std::error_code ec = n == 0 ? asio::error::eof : std::error_code();
                auto ex = asio::get_associated_executor(handler);
                // The handler is posted to its associated executor, so completion always comes
                // after async_read_some has returned and never inside it.
                asio::post(ex, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
            },
            token);
    }
};

// One ReadBuffer serves all count reads, so bytes read past one line feed become the start of the
// next line.
asio::awaitable<std::vector<std::string>> read_lines(std::string data, std::size_t limit, std::size_t count) {
    MemoryStream stream{std::move(data)};
    pelso::imap::io::ReadBuffer buffer;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i)
        lines.push_back(co_await pelso::imap::io::read_imap_line_limited(stream, buffer, limit));
    co_return lines;
}

// read_exact must return exactly n bytes and fails if the stream ends first.
asio::awaitable<std::string> read_literal(std::string data, std::size_t n) {
    MemoryStream stream{std::move(data)};
    pelso::imap::io::ReadBuffer buffer;
    co_return co_await pelso::imap::io::read_exact(stream, buffer, n);
}

}  // namespace

TEST(LineReader, LimitCountsTheLineFeed) {
    using pelso::test::run;
    using pelso::test::run_error;
    // "123456789\n" is ten bytes with its line feed, so it fits a limit of ten; "1234567890\n", at
    // eleven bytes, does not.
    EXPECT_EQ(run(read_lines("123456789\nab\r\n", 10, 2)), (std::vector<std::string>{"123456789\n", "ab\r\n"}));
    EXPECT_EQ(run_error(read_lines("1234567890\n", 10, 1)), "IMAP response line exceeds MIME safety limit");
    // Without a line feed the reader stops as soon as the limit is reached.
    EXPECT_EQ(run_error(read_lines(std::string(50, 'x'), 10, 1)), "IMAP response line exceeds MIME safety limit");
    // An empty stream and a last line with no line feed both end in "unexpected end of file".
    EXPECT_EQ(run_error(read_lines("", 10, 1)), "unexpected end of file");
    EXPECT_EQ(run_error(read_lines("no end", 10, 1)), "unexpected end of file");
    // The first line passes. In "bad \xff\n" the invalid byte sits at offset 4 of that line, which
    // is the offset the error reports.
    EXPECT_EQ(run_error(read_lines("ok\nbad \xff\n", 10, 2)),
              "IMAP response line is not valid UTF-8: invalid utf-8 sequence at byte 4");
    // A well-formed two-byte UTF-8 sequence is accepted and returned as sent.
    EXPECT_EQ(run(read_lines("caf\xc3\xa9\n", 10, 1)), (std::vector<std::string>{"caf\xc3\xa9\n"}));
    EXPECT_EQ(run(read_literal("abcdefgh", 8)), "abcdefgh");
    // Asking for 8 bytes from a 3-byte stream fails with "early eof" instead of returning the
    // short read.
    EXPECT_EQ(run_error(read_literal("abc", 8)), "early eof");
}
