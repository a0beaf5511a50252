/*
 * Checks the message built by json::unknown_variant for a name that matches no variant. The
 * wording depends on how many variants are expected: none, one, two, or three and more.
 */
#include "pelso/support/json.hpp"

#include <gtest/gtest.h>

using namespace pelso;

TEST(Json, UnknownVariantNamesTheExpectedVariants) {
    EXPECT_EQ(json::unknown_variant("ssl", {}).message(), "unknown variant `ssl`, there are no variants");
    EXPECT_EQ(json::unknown_variant("ssl", {"tls"}).message(), "unknown variant `ssl`, expected `tls`");
    EXPECT_EQ(json::unknown_variant("ssl", {"tls", "start_tls"}).message(),
              "unknown variant `ssl`, expected `tls` or `start_tls`");
    EXPECT_EQ(json::unknown_variant("", {"a", "b", "c"}).message(), "unknown variant ``, expected one of `a`, `b`, `c`");
}
