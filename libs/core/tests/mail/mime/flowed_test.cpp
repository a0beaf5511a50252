/*
 * Checks the format=flowed decoder against fixed inputs. decode_format_flowed joins soft-broken
 * lines that share one quote depth. parse_line splits a single line into its fields.
 */
#include "pelso/mail/mime/flowed.hpp"

#include <gtest/gtest.h>

using namespace pelso::flowed;

// Each row goes through decode_format_flowed with its delsp flag and is compared whole. For
// example, "Hello \r\nworld\r\n" loses its break to give "Hello world\r\n", and with delsp the
// trailing space goes as well. An empty line closes the paragraph, so "para \r\n\r\nnext\r\n"
// comes out as "para \r\nnext\r\n".
TEST(DecodeFormatFlowed, Table) {
    struct Case {
        const char* name;
        std::string in;
        bool delsp;
        std::string out;
    } cases[] = {
        {"soft break joins", "Hello \r\nworld\r\n", false, "Hello world\r\n"},
        {"delsp removes the space", "Hello \r\nworld\r\n", true, "Helloworld\r\n"},
        {"quoted lines of one depth join", "> one \r\n> two\r\n", false, "> one two\r\n"},
        {"other depth does not join", "> one \r\n>> two\r\n", false, "> one \r\n>> two\r\n"},
        {"signature separator is never flowed", "text \r\n-- \r\nsig\r\n", false, "text -- \r\nsig\r\n"},
        {"quoted signature separator", "> -- \r\n> sig\r\n", false, "> -- \r\n> sig\r\n"},
        {"empty line ends the paragraph", "para \r\n\r\nnext\r\n", false, "para \r\nnext\r\n"},
        {"space stuffing is removed", " From here\r\n", false, "From here\r\n"},
        {"stuffed quote counts as quoted", " > a \r\n> b\r\n", false, "> a b\r\n"},
        {"last flowed line keeps its space", "end \r\n", false, "end \r\n"},
        {"no terminator at the end", "a \nb", false, "a b"},
        {"lone CR and LF terminators", "a \rb \nc\r", false, "a b c\r"},
        {"long paragraph", "one \r\ntwo \r\nthree\r\nfour\r\n", false, "one two three\r\nfour\r\n"},
        {"delsp over several lines", "fo \r\nob \r\nar\n", true, "foobar\n"},
        {"quote marks only", ">>\r\n", false, ">>\r\n"},
        {"empty text", "", false, ""},
        {"space after depth 0 is content", "  x \r\ny\r\n", false, " x y\r\n"},
        // An empty flowed line leaves no trailing space to delete: the character before it goes whole.
        {"delsp deletes a whole character", "> caf\xc3\xa9 \r\n> \r\n> x\r\n", true, "> cafx\r\n"},
        {"delsp after a four-byte character", "> \xf0\x9f\x98\x80 \r\n> \r\n> z\n", true, "> z\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_format_flowed(c.in, c.delsp), c.out) << c.name;
}

TEST(ParseLine, Fields) {
    // The leading space is stuffing, so line drops it. content also drops the quote marks and the
    // space after them. The space before the terminator marks the line as flowed.
    auto l = parse_line(" >> quoted text \r\n");
    EXPECT_EQ(l.line, ">> quoted text ");
    EXPECT_EQ(l.content, "quoted text ");
    EXPECT_EQ(l.terminator, "\r\n");
    EXPECT_EQ(l.quote_depth, 2u);
    EXPECT_TRUE(l.flowed);

    // The signature separator "-- " ends in a space but is never counted as flowed.
    auto sig = parse_line("-- \n");
    EXPECT_FALSE(sig.flowed);
    EXPECT_EQ(sig.content, "-- ");

    // A stuffed space alone leaves an empty line once the stuffing is removed. An empty line has
    // no trailing space, so it is not flowed.
    auto bare = parse_line(" \r");
    EXPECT_EQ(bare.line, "");
    EXPECT_EQ(bare.terminator, "\r");
    EXPECT_FALSE(bare.flowed);

    // A line with no terminator gets an empty terminator and is not flowed.
    auto last = parse_line("tail");
    EXPECT_EQ(last.terminator, "");
    EXPECT_FALSE(last.flowed);
}
