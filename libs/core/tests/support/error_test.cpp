/*
 * Tests for Error: context layers stack outermost first, full_message joins them with ": ",
 * with_context turns a foreign exception into an Error carrying its text and passes a return value
 * through, and kind and response code survive added layers and a rethrow.
 */
#include "pelso/support/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using pelso::Error;

TEST(Error, ContextLayersStackOutermostFirst) {
    Error e = Error("database is locked").with_context("step failed").with_context("migration failed");
    ASSERT_EQ(e.chain().size(), 3u);
    EXPECT_EQ(e.message(), "migration failed");
    // The first layer is the outermost, so the original message is last, at index 2.
    EXPECT_EQ(e.chain()[2], "database is locked");
    EXPECT_EQ(e.full_message(), "migration failed: step failed: database is locked");
    // Matches a substring of any layer, not only the outermost message.
    EXPECT_TRUE(e.chain_contains("is locked"));
    EXPECT_FALSE(e.chain_contains("busy"));
}

TEST(Error, WithContextWrapsForeignExceptions) {
    try {
        pelso::with_context("loading", [] { throw std::runtime_error("disk on fire"); });
        FAIL() << "no exception";
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(), "loading: disk on fire");
    }
    EXPECT_EQ(pelso::with_context("ok", [] { return 7; }), 7);
}

TEST(Error, KindAndResponseCodeSurviveContextLayersAndRethrow) {
    Error refused = Error("IMAP command failed: NO [NONEXISTENT] gone", pelso::ErrorKind::refused)
                        .set_response_code("nonexistent");
    try {
        pelso::with_context("selecting INBOX", [&] { throw refused; });
        FAIL() << "no exception";
    } catch (const Error& e) {
        EXPECT_TRUE(e.is(pelso::ErrorKind::refused));
        // Set in lower case, the code reads back in capitals.
        EXPECT_EQ(e.response_code(), "NONEXISTENT");
        EXPECT_EQ(e.full_message(), "selecting INBOX: IMAP command failed: NO [NONEXISTENT] gone");
    }
    // A foreign exception has no kind of its own.
    try {
        pelso::with_context("loading", [] { throw std::runtime_error("x"); });
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), pelso::ErrorKind::other);
        EXPECT_EQ(pelso::to_string(e.kind()), "other");
    }
}
