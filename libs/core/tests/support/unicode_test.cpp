#include "pelso/support/unicode.hpp"

#include <gtest/gtest.h>

using namespace pelso;

TEST(Unicode, TrimsAndSplitsAtUnicodeWhiteSpace) {
    // U+00A0 no-break space, U+2003 em space, U+3000 ideographic space.
    std::string s = "\xC2\xA0 a\xE2\x80\x83" "b\t\xE3\x80\x80";
    EXPECT_EQ(trim_unicode_whitespace(s), "a\xE2\x80\x83" "b");
    EXPECT_EQ(trim_start_unicode_whitespace(s), "a\xE2\x80\x83" "b\t\xE3\x80\x80");
    auto parts = split_unicode_whitespace(s);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], "a");
    EXPECT_EQ(parts[1], "b");
    EXPECT_TRUE(split_unicode_whitespace(" \n ").empty());
    // A stray continuation byte is text, not white space.
    EXPECT_EQ(trim_unicode_whitespace(" \x80 "), "\x80");
}

TEST(Unicode, LowerCasesAsciiOnlyOrInFull) {
    EXPECT_EQ(ascii_lowercase("ÉLISE@Example.COM"), "Élise@example.com");
    EXPECT_EQ(unicode_lowercase("ÉLISE@Example.COM"), "élise@example.com");
    EXPECT_EQ(unicode_lowercase("ANDRÉ.MÜLLER@x.de"), "andré.müller@x.de");
    EXPECT_EQ(unicode_lowercase("Ünïcødé"), "ünïcødé");
    // Not UTF-8: only ASCII letters change.
    EXPECT_EQ(unicode_lowercase("AB\xFF" "C"), "ab\xFF" "c");
}
