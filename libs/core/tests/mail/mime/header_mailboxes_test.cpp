/*
 * Checks the header mailbox reader and the plausibility test it applies to each address. The
 * reader pulls the bare addresses out of one address-list header value, in order. A third test
 * runs the reader from several threads at once to check that concurrent calls give the same
 * result.
 */
#include "pelso/mail/mime/header_mailboxes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using namespace pelso::mime;
using ::testing::ElementsAreArray;

// Addresses come back as written, case included. Display names, groups, comments and empty entries
// are dropped, and a group with no members adds nothing.
TEST(HeaderMailboxes, ReadsAddressListsAndGroupsInOrder) {
    struct Case {
        const char* value;
        std::vector<std::string> addresses;
    } cases[] = {
        {"Bob <BOB@Example.com>, bob@example.com", {"BOB@Example.com", "bob@example.com"}},
        {"Team: a@b.c, \"Q, R\" <q@r.s>;, z@z.z", {"a@b.c", "q@r.s", "z@z.z"}},
        {"undisclosed-recipients:;", {}},
        {"=?utf-8?q?J=C3=B6rg?= <j@x.y>", {"j@x.y"}},
        {"J\xC3\xB6rg <j\xC3\xB6rg@ex\xC3\xA4mple.de>", {"j\xC3\xB6rg@ex\xC3\xA4mple.de"}},
        {"a@b, , ,c@d", {"a@b", "c@d"}},
        {"(comment) a@b (x)", {"a@b"}},
        // Only the To value is read: a line break cannot smuggle in another header's addresses.
        {"a@b\r\nCc: c@d", {"a@b"}},
        // Entries whose address is not plausible are skipped.
        {"\"a b\"@c.d, ok@c.d", {"ok@c.d"}},
        {"not an address", {}},
        {"", {}},
        {"<>", {}},
    };
    for (const auto& c : cases)
        EXPECT_THAT(parsed_header_mailboxes(c.value), ElementsAreArray(c.addresses)) << c.value;
}

// A 64-byte local part plus "@" plus 255 domain bytes makes exactly 320 bytes, which passes; one
// more domain byte fails. The other rows cover empty parts, dots at either end, separator and
// quoting characters, control and space characters in UTF-8 form, and a byte that is not valid
// UTF-8. A valid two-byte UTF-8 character in the local part passes.
TEST(HeaderMailboxes, BoundedAddressTest) {
    const std::string local(64, 'l');
    const std::string domain_320 = std::string(320 - 65, 'd');
    struct Case {
        std::string address;
        bool bounded;
    } cases[] = {
        {"a@b", true},
        {"first.last@example.com", true},
        {"a@localhost", true},
        {local + "@" + domain_320, true},
        {local + "@" + domain_320 + "x", false},
        {"", false},
        {"ab", false},
        {"a@b@c", false},
        {"@b", false},
        {"a@", false},
        {".a@b", false},
        {"a.@b", false},
        {"a@.b", false},
        {"a@b.", false},
        {"a b@c", false},
        {"a,b@c", false},
        {"a\"b@c", false},
        {"a(b@c", false},
        {"a)b@c", false},
        {"a:b@c", false},
        {"a;b@c", false},
        {"a<b@c", false},
        {"a>b@c", false},
        {"a\tb@c", false},
        {"a\x7f" "b@c", false},
        {"a\xC2\x85" "b@c", false},      // NEXT LINE, a control character and white space
        {"a\xE3\x80\x80" "b@c", false},  // IDEOGRAPHIC SPACE
        {"a\xC2\xA0" "b@c", false},      // NO-BREAK SPACE
        {"\xC3\xA4@b", true},
        {"a\xff@b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_bounded_mailbox_address(c.address), c.bounded) << c.address;
}

// Eight threads each parse the same value 200 times. Every mismatch is counted atomically, and the
// total must stay zero.
TEST(HeaderMailboxes, ParsesFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (parsed_header_mailboxes("A <a@x.org>, b@y.org") != std::vector<std::string>{"a@x.org", "b@y.org"})
                    ++wrong;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}
