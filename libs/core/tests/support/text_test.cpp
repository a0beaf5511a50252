#include "pelso/support/text.hpp"

#include <gtest/gtest.h>

using namespace pelso;

TEST(Utf8, ValidityAndLossyDisplay) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"plain", true, "plain"},
        {"caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"caf\xE9", false, "caf\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},             // truncated sequence: one replacement
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong form
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(text::utf8_lossy(c.bytes), c.lossy) << c.bytes;
    }
}

TEST(Utf8, FullUnicodeLowerCasing) {
    EXPECT_EQ(text::unicode_lowercase("BOB@Example.COM", text::InvalidUtf8::repair), "bob@example.com");
    EXPECT_EQ(text::unicode_lowercase("\xC3\x84RGER@B\xC3\x9C" "RO.DE", text::InvalidUtf8::repair), "\xC3\xA4rger@b\xC3\xBCro.de");
    EXPECT_EQ(text::unicode_lowercase("\xCE\xA3\xCE\x91\xCE\xA3", text::InvalidUtf8::repair), "\xCF\x83\xCE\xB1\xCF\x82");  // final sigma
    EXPECT_EQ(text::unicode_lowercase("\xC4\xB0", text::InvalidUtf8::repair), "i\xCC\x87");                                // one becomes two
    EXPECT_EQ(text::unicode_lowercase("A\xFF", text::InvalidUtf8::repair), "a\xEF\xBF\xBD");
}

TEST(Unicode, TrimsAndSplitsAtUnicodeWhiteSpace) {
    // U+00A0 no-break space, U+2003 em space, U+3000 ideographic space.
    std::string s = "\xC2\xA0 a\xE2\x80\x83" "b\t\xE3\x80\x80";
    EXPECT_EQ(text::trim(s), "a\xE2\x80\x83" "b");
    EXPECT_EQ(text::trim_start(s), "a\xE2\x80\x83" "b\t\xE3\x80\x80");
    auto parts = text::split_whitespace(s);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], "a");
    EXPECT_EQ(parts[1], "b");
    EXPECT_TRUE(text::split_whitespace(" \n ").empty());
    // A stray continuation byte is text, not white space.
    EXPECT_EQ(text::trim(" \x80 "), "\x80");
}

TEST(Unicode, LowerCasesAsciiOnlyOrInFull) {
    EXPECT_EQ(text::ascii_lowercase("ÉLISE@Example.COM"), "Élise@example.com");
    EXPECT_EQ(text::unicode_lowercase("ÉLISE@Example.COM"), "élise@example.com");
    EXPECT_EQ(text::unicode_lowercase("ANDRÉ.MÜLLER@x.de"), "andré.müller@x.de");
    EXPECT_EQ(text::unicode_lowercase("Ünïcødé"), "ünïcødé");
    // Not UTF-8: only ASCII letters change.
    EXPECT_EQ(text::unicode_lowercase("AB\xFF" "C"), "ab\xFF" "c");
}

// Sequences whose bits decode to a code point but which RFC 3629 forbids. A decoder that only checks
// the lead byte and the continuation bits reads the overlong forms of U+0020 as a space, so a name of
// them would pass for blank.
TEST(Utf8, RefusesOverlongSurrogateAndOutOfRangeSequences) {
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t replacements;  // U+FFFD marks in the lossy form
    } cases[] = {
        {"2-byte overlong space", "\xC0\xA0", 2},
        {"2-byte overlong DEL", "\xC1\xBF", 2},
        {"3-byte overlong NUL", "\xE0\x80\x80", 3},
        {"3-byte overlong space", "\xE0\x80\xA0", 3},
        {"3-byte overlong U+07FF", "\xE0\x9F\xBF", 3},
        {"4-byte overlong space", "\xF0\x80\x80\xA0", 4},
        {"4-byte overlong U+FFFF", "\xF0\x8F\xBF\xBF", 4},
        {"lowest surrogate", "\xED\xA0\x80", 3},
        {"highest surrogate", "\xED\xBF\xBF", 3},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 4},
        {"lead byte F5", "\xF5\x80\x80\x80", 4},
        {"lead byte FF", "\xFF", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t pos = 0;
        EXPECT_FALSE(text::next_code_point(c.bytes, pos));
        EXPECT_EQ(pos, 0u);
        EXPECT_FALSE(text::is_valid_utf8(c.bytes));
        EXPECT_EQ(text::first_invalid_utf8("ok" + c.bytes), std::optional<std::size_t>(2));
        EXPECT_TRUE(text::utf8_error(c.bytes).has_value());
        std::string expected;
        for (std::size_t i = 0; i < c.replacements; ++i) expected += "\xEF\xBF\xBD";
        EXPECT_EQ(text::utf8_lossy(c.bytes), expected);
        pos = 0;
        EXPECT_EQ(text::next_code_point_lossy(c.bytes, pos), U'\uFFFD');
        EXPECT_EQ(pos, 1u);
        // None of them is white space, whatever its bits say.
        EXPECT_FALSE(text::is_blank(c.bytes));
        EXPECT_EQ(text::trim(" " + c.bytes + " "), c.bytes);
        EXPECT_EQ(text::split_whitespace(c.bytes).size(), 1u);
    }
}

TEST(Utf8, DecodesTheBoundariesOfEachLength) {
    struct Case {
        std::string bytes;
        char32_t cp;
    } cases[] = {
        {"\x7F", 0x7F},           {"\xC2\x80", 0x80},           {"\xDF\xBF", 0x7FF},
        {"\xE0\xA0\x80", 0x800},  {"\xED\x9F\xBF", 0xD7FF},     {"\xEE\x80\x80", 0xE000},
        {"\xEF\xBF\xBF", 0xFFFF}, {"\xF0\x90\x80\x80", 0x10000}, {"\xF4\x8F\xBF\xBF", 0x10FFFF},
    };
    for (const auto& c : cases) {
        std::size_t pos = 0;
        EXPECT_EQ(text::next_code_point(c.bytes, pos), std::optional<char32_t>(c.cp)) << std::hex << static_cast<std::uint32_t>(c.cp);
        EXPECT_EQ(pos, c.bytes.size());
        std::string encoded;
        text::append_utf8(encoded, c.cp);
        EXPECT_EQ(encoded, c.bytes);
        EXPECT_EQ(text::utf8_lossy(c.bytes), c.bytes);
    }
}

TEST(Utf8, ErrorsSayWhereAndWhatWentWrong) {
    EXPECT_FALSE(text::utf8_error("caf\xC3\xA9"));
    auto bad = text::utf8_error("ab\xE2\x82" "c");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->message(), "invalid utf-8 sequence of 2 bytes from index 2");
    EXPECT_EQ(bad->kind(), ErrorKind::invalid_input);
    auto cut = text::utf8_error("ab\xE2\x82");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->message(), "incomplete utf-8 byte sequence from index 2");
    // Cutting never splits a character.
    EXPECT_EQ(text::truncate_utf8("a\xE2\x82\xAC" "b", 3), "a");
    EXPECT_EQ(text::truncate_utf8("a\xE2\x82\xAC" "b", 4), "a\xE2\x82\xAC");
}

TEST(Text, WhiteSpaceIsTheUnicodePropertyNotCSpace) {
    for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                        0x202F, 0x205F, 0x3000})
        EXPECT_TRUE(text::is_unicode_whitespace(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    // Zero-width space, BOM, the Mongolian vowel separator and the information separators are not.
    for (char32_t cp : {0x00, 0x1C, 0x1F, 0x180E, 0x200B, 0xFEFF, 0x200D})
        EXPECT_FALSE(text::is_unicode_whitespace(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(text::trim("\xC2\x85" "x\xE2\x80\xA8"), "x");  // NEL and LINE SEPARATOR
    EXPECT_TRUE(text::is_blank("\xE3\x80\x80\xC2\xA0 \t"));
    EXPECT_FALSE(text::is_blank("\xE2\x80\x8B"));  // zero-width space
}

TEST(Text, AsciiCaseHelpersLeaveOtherBytesAlone) {
    EXPECT_EQ(text::ascii_uppercase("inbox.\xC3\xA9t\xC3\xA9"), "INBOX.\xC3\xA9T\xC3\xA9");
    EXPECT_TRUE(text::iequals("X-GM-LABELS", "x-gm-labels"));
    EXPECT_FALSE(text::iequals("\xC3\x89", "\xC3\xA9"));
    EXPECT_FALSE(text::iequals("abc", "abcd"));
    EXPECT_TRUE(text::istarts_with("Content-Type: text", "content-type:"));
    EXPECT_FALSE(text::istarts_with("Con", "content"));
    EXPECT_TRUE(text::iends_with("photo.JPG", ".jpg"));
    EXPECT_EQ(text::ifind("a [NonExistent] b", "[NONEXISTENT]"), 2u);
    EXPECT_EQ(text::ifind("abcabc", "ABC", 1), 3u);
    EXPECT_EQ(text::ifind("abc", "abcd"), std::string_view::npos);
    EXPECT_TRUE(text::icontains("List-Unsubscribe", "UNSUB"));
    EXPECT_EQ(text::hex_digit_value('f'), 15);
    EXPECT_EQ(text::hex_digit_value('A'), 10);
    EXPECT_EQ(text::hex_digit_value('g'), -1);
}

TEST(Text, FullLowerCasingKeepsTextAroundANul) {
    EXPECT_EQ(text::unicode_lowercase(std::string("\xC3\x89" "A\0B", 5)), std::string("\xC3\xA9" "a\0b", 5));
    EXPECT_EQ(text::unicode_lowercase(std::string("\xC3\x89\0\xC3\x89", 5), text::InvalidUtf8::repair),
              std::string("\xC3\xA9\0\xC3\xA9", 5));
}

TEST(Text, WhiteSpaceLengthMeasuresTheLeadingWhiteSpaceCodePoint) {
    // Every ASCII byte is its own code point.
    for (int c = 0; c < 0x80; ++c) {
        const std::string s{static_cast<char>(c), 'x'};
        EXPECT_EQ(text::white_space_length(s), text::is_unicode_whitespace(static_cast<char32_t>(c)) ? 1u : 0u) << c;
    }
    struct Case {
        std::string text;
        std::size_t length;
    };
    const Case cases[] = {
        {"", 0}, {"\xC2\xA0x", 2}, {"\xC2\x85", 2}, {"\xE3\x80\x80", 3}, {"\xE2\x80\xAF", 3},
        {"\xC3\xA9 ", 0}, {"\xC2", 0}, {"\xFF ", 0}, {"\xE3\x80", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(text::white_space_length(c.text), c.length) << c.text;
}

// The checks copy and skip ASCII eight bytes at a time; an ill-formed byte must be found wherever it
// falls in such a word, at the end of the input, or in a sequence that straddles two words. ASCII around a
// sequence cannot change how it reads, so each text reads as its parts: the ASCII as it is, the inserted
// sequence as it reads alone (short inputs, pinned by the tables above).
TEST(Utf8, FindsAndRepairsIllFormedBytesAtEveryOffset) {
    const std::string inserts[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82",
                                   "\xC0\xAF", "\xED\xA0\x80", "\xF0\x9F\x98", "\x80", "\xF4\x90\x80\x80",
                                   "\xC3\xA9\xFF\xE2\x82\xAC"};
    for (const auto& insert : inserts) {
        const std::string alone = text::utf8_lossy(insert);
        const auto alone_first = text::first_invalid_utf8(insert);
        for (std::size_t before = 0; before < 18; ++before)
            for (std::size_t after : {0, 1, 7, 8, 9, 17}) {
                const std::string head(before, 'a'), tail(after, 'z');
                const std::string s = head + insert + tail;
                SCOPED_TRACE(testing::Message() << "insert " << testing::PrintToString(insert) << " after " << before
                                                << " bytes, " << after << " after it");
                EXPECT_EQ(text::utf8_lossy(s), head + alone + tail);
                auto first = text::first_invalid_utf8(s);
                EXPECT_EQ(first.has_value(), alone_first.has_value());
                if (first && alone_first) {
                    EXPECT_EQ(*first, before + *alone_first);
                }
                EXPECT_EQ(text::is_valid_utf8(s), !alone_first.has_value());
            }
    }
    // Two ill-formed bytes in one word, and a long valid text with one bad byte near its end.
    EXPECT_EQ(text::utf8_lossy("ab\xFF" "cd\xFE" "ef"), "ab\xEF\xBF\xBD" "cd\xEF\xBF\xBD" "ef");
    const std::string long_text = std::string(1000, 'x') + "\xC3\xA9" + std::string(37, 'y') + "\xC3" + "z";
    EXPECT_EQ(text::first_invalid_utf8(long_text), std::optional<std::size_t>(1039));
    EXPECT_EQ(text::utf8_lossy(long_text),
              std::string(1000, 'x') + "\xC3\xA9" + std::string(37, 'y') + "\xEF\xBF\xBD" "z");
}

// Every embedding, override and isolate control and every direction mark (LRM, RLM, ALM: a mark first in a
// line turns it right to left) goes, wherever it stands; other characters near them and ill-formed bytes stay.
TEST(DisplayText, BidiControlsAreRemovedAndNothingElse) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Invoice \u202Egpj.exe\u202C paid", "Invoice gpj.exe paid"},
        {"\u202A\u202B\u202C\u202D\u202E", ""},
        {"\u2066Ann\u2069 \u2067Bob\u2069 \u2068Cy\u2069", "Ann Bob Cy"},
        {"left\u200Eright\u200F\u061C", "leftright"},
        {"\u200FQuarterly plan \u061Creview", "Quarterly plan review"},
        {"\u2029\u2065\u206A\u2010\u20AC", "\u2029\u2065\u206A\u2010\u20AC"},  // neighbours of the ranges
        {"\u200D\u2010\u061B\u061D\u0618", "\u200D\u2010\u061B\u061D\u0618"},   // and of the marks
        {"cut \xD8", "cut \xD8"},
        {"\xD8 \x9C", "\xD8 \x9C"},
        {"\u05E9\u05DC\u05D5\u05DD", "\u05E9\u05DC\u05D5\u05DD"},
        {"cut \xE2\x80", "cut \xE2\x80"},                                  // a truncated sequence at the end
        {"bad \xFF\u202E!", "bad \xFF!"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::without_bidi_controls(c.in), c.out) << testing::PrintToString(c.in);
    }
    for (char32_t cp : {U'\u202A', U'\u202E', U'\u2066', U'\u2069'}) EXPECT_TRUE(text::is_bidi_control(cp));
    for (char32_t cp : {U'\u2029', U'\u202F', U'\u2065', U'\u206A', U'\u200F'}) EXPECT_FALSE(text::is_bidi_control(cp));
    for (char32_t cp : {U'\u200E', U'\u200F', U'\u061C'}) EXPECT_TRUE(text::is_bidi_mark(cp));
    for (char32_t cp : {U'\u200D', U'\u2010', U'\u061B', U'\u061D', U'\u202E'}) EXPECT_FALSE(text::is_bidi_mark(cp));
}
