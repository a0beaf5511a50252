/*
 * Table tests for helpers that read address-like header values. They cover Message-ID lists
 * reduced to canonical form, and the first address of a header with display names, quoting, RFC
 * 2047 encoded words and groups. They also cover every mailbox in a header, a length- and
 * character-bounded check of one address, and List-* URLs in angle brackets. Each helper is called
 * on its own with no shared state.
 */
#include "pelso/mail/mime/addresses.hpp"
#include "pelso/mail/mime/parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso::mime;
using ::testing::ElementsAre;

// Only <...> tokens are kept, joined by single spaces with case preserved and surrounding junk
// dropped. No complete token, an empty "<>", or a token of 2 << 20 (2097152) characters gives
// nullopt.
TEST(CanonicalMessageIds, Table) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"<abc@example.com>", "<abc@example.com>"},
        {"  <Mixed.Case@Example.COM>  ", "<Mixed.Case@Example.COM>"},
        {"<a@example.com>\r\n <b@example.com>", "<a@example.com> <b@example.com>"},
        {"<a@example.com>\t\t<b@example.com>", "<a@example.com> <b@example.com>"},
        {"junk <x@y> more <z@w>", "<x@y> <z@w>"},
        {"bare@example.com", std::nullopt},
        {"<only-open@example.com", std::nullopt},
        {"only-close@example.com>", std::nullopt},
        {"<>", std::nullopt},
        {"", std::nullopt},
        {"<" + std::string(2 << 20, 'x') + ">", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_message_ids(c.in), c.out) << c.in.substr(0, 60);
}

// Names are unquoted and encoded words decoded. A group yields its first member, and an empty
// group is skipped to the next address. When no address is found, the raw text comes back as the
// address with no name, as with "John Smith", "Jo <>" and "".
TEST(ParseFirstAddress, Table) {
    struct Case {
        std::string in;
        std::optional<std::string> name;
        std::string address;
    } cases[] = {
        {"Jo Bloggs <jo@example.com>", "Jo Bloggs", "jo@example.com"},
        {"\"Bloggs, Jo\" <Jo@Example.COM>", "Bloggs, Jo", "Jo@Example.COM"},
        {"=?utf-8?q?J=C3=BCrgen?= <j@example.de>, other@example.com", "Jürgen", "j@example.de"},
        {"Jürgen Müller <jm@example.de>", "Jürgen Müller", "jm@example.de"},
        {"plain@example.com", std::nullopt, "plain@example.com"},
        {"team: a@example.com, b@example.com;", std::nullopt, "a@example.com"},
        {"undisclosed-recipients:;, late@example.com", std::nullopt, "late@example.com"},
        {"John Smith", std::nullopt, "John Smith"},
        {"Jo <>", std::nullopt, "Jo <>"},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto got = parse_first_address(c.in);
        EXPECT_EQ(got.name, c.name) << c.in;
        EXPECT_EQ(got.address, c.address) << c.in;
    }
}

// The fallback where parse_first_address returns raw text as the address shows up here as nullopt.
// A missing From header is also nullopt.
TEST(FirstParsedAddress, AbsentWhereTheValueWouldBeUsed) {
    auto with = parse_header_block("From: \"A\" <a@example.com>\r\n\r\n");
    EXPECT_EQ(first_parsed_address(with), "a@example.com");
    auto without = parse_header_block("From: John Smith\r\n\r\n");
    EXPECT_EQ(first_parsed_address(without), std::nullopt);
    auto none = parse_header_block("Subject: x\r\n\r\n");
    EXPECT_EQ(first_parsed_address(none), std::nullopt);
}

TEST(ParsedHeaderMailboxes, Table) {
    struct Case {
        std::string in;
        std::vector<std::string> out;
    } cases[] = {
        {"A <a@example.com>, b@example.com", {"a@example.com", "b@example.com"}},
        {"Team: One <One@Example.com>, two@example.com;, three@example.com",
         {"One@Example.com", "two@example.com", "three@example.com"}},
        {"undisclosed-recipients:;", {}},
        {"broken, .dot@example.com, ok@example.com", {"ok@example.com"}},
        {"", {}},
        {"no addresses here", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed_header_mailboxes(c.in), c.out) << c.in;
}

TEST(IsBoundedMailboxAddress, Table) {
    // 308 characters plus "@example.com" (12) make exactly 320, which is accepted; one more
    // character is refused.
    std::string local320(320 - 12, 'a');
    struct Case {
        std::string in;
        bool ok;
    } cases[] = {
        {"a@example.com", true},
        {"a@localhost", true},
        {local320 + "@example.com", true},
        {local320 + "a@example.com", false},
        {"a@b@example.com", false},
        {"@example.com", false},
        {"a@", false},
        {"", false},
        {".a@example.com", false},
        {"a.@example.com", false},
        {"a@.example.com", false},
        {"a@example.com.", false},
        {"a b@example.com", false},
        {"a,b@example.com", false},
        {"a@exam\tple.com", false},
        {"a@exam\xc2\xa0ple.com", false},
        {"a\x01@example.com", false},
        {"\"a\"@example.com", false},
        {"a(b)@example.com", false},
        {"a:b@example.com", false},
        {"a;b@example.com", false},
        {"<a@example.com>", false},
        {"j\xc3\xbcrgen@example.de", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_bounded_mailbox_address(c.in), c.ok) << c.in;
}

// Only bracketed, parseable URLs are kept. Spaces inside the brackets are trimmed and the host is
// lowercased. An unclosed bracket or non-URL text drops that entry, and text without brackets
// yields nothing.
TEST(ParseListUrls, Table) {
    auto serialised = [](std::string_view v) {
        std::vector<std::string> out;
        for (const auto& u : parse_list_urls(v)) out.push_back(u.serialized);
        return out;
    };
    EXPECT_THAT(serialised("<https://example.com/unsub?id=1>, <mailto:unsub@example.com?subject=stop>"),
                ElementsAre("https://example.com/unsub?id=1", "mailto:unsub@example.com?subject=stop"));
    EXPECT_THAT(serialised("< https://Example.com/a >"), ElementsAre("https://example.com/a"));
    EXPECT_THAT(serialised("<https://a.example/x>, <https://b.example/y"), ElementsAre("https://a.example/x"));
    EXPECT_THAT(serialised("<not a url>, <ftp://files.example/f>"), ElementsAre("ftp://files.example/f"));
    EXPECT_THAT(serialised("https://outside.example/ no brackets"), ElementsAre());
}
