/*
 * Checks is_valid_utf8, utf8_lossy and utf8_to_lower. A lossy string differs from its input only
 * where the input is invalid. utf8_to_lower lower-cases beyond ASCII and puts the same replacement
 * bytes as utf8_lossy in place of an invalid byte.
 */
#include "pelso/support/utf8.hpp"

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
    // The number of replacements follows the bytes: a valid prefix cut short gives one
    // replacement, while the overlong and surrogate forms give one per byte.
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
    }
}

TEST(Utf8, FullUnicodeLowerCasing) {
    EXPECT_EQ(utf8_to_lower("BOB@Example.COM"), "bob@example.com");
    EXPECT_EQ(utf8_to_lower("\xC3\x84RGER@B\xC3\x9C" "RO.DE"), "\xC3\xA4rger@b\xC3\xBCro.de");
    EXPECT_EQ(utf8_to_lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // final sigma
    EXPECT_EQ(utf8_to_lower("\xC4\xB0"), "i\xCC\x87");                                // one becomes two
    EXPECT_EQ(utf8_to_lower("A\xFF"), "a\xEF\xBF\xBD");
}
