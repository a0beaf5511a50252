// The address rule of the account and address context menus, and the ids that carry an address.

#include "shell/menu.hpp"

#include "pelso/support/error.hpp"

#include <gtest/gtest.h>

namespace pelso::desktop {
namespace {

// Returns the validator's Error message, or "accepted" when it does not throw, so refusals compare
// as plain strings.
std::string failure_of(std::string_view text) {
    try {
        validated_context_menu_email_address(text);
    } catch (const Error& e) {
        return e.message();
    }
    return "accepted";
}

// Whitespace at the ends, ASCII or Unicode, is trimmed while non-ASCII letters stay. A lone "@"
// passes, and 310 + 1 + 9 = 320 bytes is still accepted.
TEST(ContextMenuAddress, TrimmedAddressesWithOneAtSignAndNoSpaceAreAccepted) {
    struct Case {
        std::string input;
        std::string accepted;
    } cases[] = {
        {"  anna@example.org \t", "anna@example.org"},
        {"\xE2\x80\x83" "ben@example.net\xC2\xA0", "ben@example.net"},  // Unicode spaces at the ends
        {"jos\xC3\xA9@ex\xC3\xA4mple.org", "jos\xC3\xA9@ex\xC3\xA4mple.org"},
        {"@", "@"},
        {std::string(310, 'a') + "@example.o", std::string(310, 'a') + "@example.o"},  // exactly 320 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(validated_context_menu_email_address(c.input), c.accepted);
        // The id carries the trimmed form without padding, and reads back to it.
        const auto encoded = encode_context_menu_email_address(c.accepted);
        EXPECT_EQ(encoded.find('='), std::string::npos);
        EXPECT_EQ(decode_context_menu_email_address(encoded), c.accepted);
    }
    // A fixed expected encoding for a known address pins both the alphabet and the unpadded form.
    EXPECT_EQ(encode_context_menu_email_address("anna@example.org"), "YW5uYUBleGFtcGxlLm9yZw");
}

TEST(ContextMenuAddress, OthersAreRefused) {
    // These are refused: empty or blank text, two at-signs or none, an inner space, tab or control
    // byte, 321 bytes, and a 0xFF byte, which is never valid UTF-8.
    for (const std::string& bad : {std::string(""), std::string("   "), std::string("a@b@c"), std::string("nobody"),
                                   std::string("an na@example.org"), std::string("anna@exa\tmple.org"),
                                   std::string("anna@exam\x01ple.org"), std::string(311, 'a') + "@example.o",
                                   std::string("bad\xFF@example.org")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(failure_of(bad), "Invalid email address");
    }
}

TEST(ContextMenuAddress, EncodedPartsAreDecodedStrictly) {
    // Padded input, '+' and '/', a single character and an inner space are among the inputs that
    // must give the decoding error.
    for (const char* bad : {"YW5uYUBleGFtcGxlLm9yZw==", "YW5uYUBleGFtcGxlLm9yZx", "a+b/", "Y", "YW5u YUBl"}) {
        SCOPED_TRACE(bad);
        try {
            decode_context_menu_email_address(bad);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "Invalid encoded email address");
        }
    }
    // Well encoded, but no address.
    try {
        // Decoding also revalidates the address, so a well-formed encoding of a bad address yields
        // the address error, not the decoding one.
        decode_context_menu_email_address(encode_context_menu_email_address("two@at@signs"));
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Invalid email address");
    }
}

}  // namespace
}  // namespace pelso::desktop
