#include "pelso/support/unicode.hpp"

#include <gtest/gtest.h>

using namespace pelso;

TEST(Unicode, ValidatesUtf8) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xC3", false},                  // truncated
        {"\xC0\xAF", false},              // overlong
        {"\xED\xA0\x80", false},          // surrogate
        {"\xF4\x90\x80\x80", false},      // above U+10FFFF
        {"\x80", false},                  // stray continuation byte
        {"ok\xFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
        EXPECT_EQ(decode_utf8(c.text).has_value(), c.valid) << c.text;
    }
    EXPECT_EQ(decode_utf8("a\xE2\x82\xAC"), std::u32string(U"a\u20AC"));
}

TEST(Unicode, SplitsAndTrimsAtUnicodeWhiteSpace) {
    // U+00A0 no-break space, U+3000 ideographic space, U+2028 line separator.
    std::string text = " \t one\xC2\xA0two\xE3\x80\x80\xE2\x80\xA8three  ";
    auto pieces = split_unicode_white_space(text);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], "one");
    EXPECT_EQ(pieces[1], "two");
    EXPECT_EQ(pieces[2], "three");
    EXPECT_TRUE(split_unicode_white_space(" \n\xC2\xA0 ").empty());
    // Invalid bytes are never white space.
    auto odd = split_unicode_white_space("a\xFF b");
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0], "a\xFF");

    EXPECT_EQ(trim_start_unicode_white_space("\xC2\xA0 <p> "), "<p> ");
    EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80 x y \xC2\xA0"), "x y");
    EXPECT_EQ(trim_unicode_white_space("   "), "");
    // U+200B zero-width space is not White_Space.
    EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
}
