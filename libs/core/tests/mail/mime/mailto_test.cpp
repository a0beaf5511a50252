/*
 * Checks parse_mailto_action and the URL predicates. parse_mailto_action reads one recipient,
 * subject and body from a mailto URL, or throws an Error with a fixed message. The predicates are
 * is_safe_web_url, is_safe_one_click_url and is_public_address. Every URL is first parsed through
 * a helper that fails the test on unparsable text, so each case exercises the function under test
 * rather than the URL parser.
 */
#include "pelso/mail/mime/mailto.hpp"
#include "pelso/support/error.hpp"

#include <gtest/gtest.h>

using namespace pelso;
using namespace pelso::mime;

namespace {

// Throws std::runtime_error rather than pelso::Error. This lets a bad test URL escape
// mailto_error's catch and fail the test, instead of passing as a refusal.
Url url_of(const char* text) {
    auto url = parse_absolute_url(text);
    if (!url) throw std::runtime_error(std::string("unparsable test URL ") + text);
    return *url;
}

// Returns the Error message of a refused URL, or an empty string when the URL is accepted. Both
// outcomes can then be compared as plain strings.
std::string mailto_error(const char* text) {
    try {
        parse_mailto_action(url_of(text));
        return "";
    } catch (const Error& e) {
        return e.message();
    }
}

}  // namespace

// The rows show these rules. The first subject wins over a later repeat, and to= supplies the
// address when the path is empty. "+" stays a literal plus, and spaces around the address are
// trimmed. Query keys match in any case, while unknown keys and a body with no value are ignored.
// A display name with angle brackets is kept whole.
TEST(Mailto, ReadsRecipientSubjectAndBody) {
    struct Case {
        const char* url;
        MailtoAction action;
    } cases[] = {
        {"mailto:unsub@example.com?subject=Stop&body=Please%20remove%0D%0Ame&subject=second",
         {"unsub@example.com", "Stop", "Please remove\r\nme"}},
        {"mailto:?to=list%40example.com&subject=a+b", {"list@example.com", "a+b", ""}},
        {"mailto:%20unsub@example.com%20", {"unsub@example.com", "", ""}},
        {"mailto:unsub@example.com?SUBJECT=Upper&x=1&body", {"unsub@example.com", "Upper", ""}},
        {"mailto:Unsub%20Desk%20%3Cunsub@example.com%3E", {"Unsub Desk <unsub@example.com>", "", ""}},
        {"mailto:unsub@example.com?subject=%C3%A9t%C3%A9", {"unsub@example.com", "\xC3\xA9t\xC3\xA9", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(parse_mailto_action(url_of(c.url)), c.action);
    }
}

// A to= parameter beside a path address is ambiguous, even when empty. Two addresses joined by a
// comma are invalid. CR, LF or NUL after percent-decoding is refused in any field. So are a
// missing address, the authority form, other schemes, and decoded bytes that are not valid UTF-8.
TEST(Mailto, RefusesWhatIsNotOnePlainRecipient) {
    struct Case {
        const char* url;
        const char* message;
    } cases[] = {
        {"mailto:unsub@example.com?to=", "ambiguous unsubscribe email recipient"},
        {"mailto:a@example.com?to=b@example.com", "ambiguous unsubscribe email recipient"},
        {"mailto:a@example.com,b@example.com", "invalid unsubscribe email address"},
        {"mailto:?to=a@example.com%2Cb@example.com", "invalid unsubscribe email address"},
        {"mailto:unsub@example.com?subject=x%0D%0ABcc:%20all@example.com", "invalid unsubscribe email address"},
        {"mailto:unsub@example.com?body=a%00b", "invalid unsubscribe email address"},
        {"mailto:un%0D%0Asub@example.com", "invalid unsubscribe email address"},
        {"mailto:unsub%00@example.com", "invalid unsubscribe email address"},
        {"mailto:", "invalid unsubscribe email address"},
        {"mailto:?subject=only", "invalid unsubscribe email address"},
        {"mailto:not-an-address", "invalid unsubscribe email address"},
        {"mailto://user@example.com", "invalid unsubscribe email address"},
        {"https://example.com/unsub", "invalid unsubscribe email address"},
        {"mailto:unsub@example.com?subject=%FF", "invalid UTF-8 in unsubscribe email request"},
        {"mailto:%C3", "invalid UTF-8 in unsubscribe email request"},
    };
    for (const auto& c : cases) EXPECT_EQ(mailto_error(c.url), c.message) << c.url;

    // Length limits traced from the rows: a 321-byte path is refused. A 999-byte subject is
    // refused while 998 bytes pass. A 65,537-byte body is refused while 65,536 bytes pass.
    std::string long_local(321, 'a');
    EXPECT_EQ(mailto_error(("mailto:" + long_local).c_str()), "invalid unsubscribe email address");
    std::string subject(999, 's');
    EXPECT_EQ(mailto_error(("mailto:u@example.com?subject=" + subject).c_str()), "invalid unsubscribe email address");
    EXPECT_EQ(mailto_error(("mailto:u@example.com?subject=" + subject.substr(1)).c_str()), "");
    std::string body(65'537, 'b');
    EXPECT_EQ(mailto_error(("mailto:u@example.com?body=" + body).c_str()), "invalid unsubscribe email address");
    EXPECT_EQ(mailto_error(("mailto:u@example.com?body=" + body.substr(1)).c_str()), "");
}

// Only https passes is_safe_one_click_url, so plain http counts as a web URL but not a one-click
// one. Any user info, localhost and its subdomains (in any case, with or without a trailing dot),
// and private, loopback and link-local addresses fail both predicates. A name that merely contains
// "localhost" passes.
TEST(UrlSafety, WebAndOneClickUrls) {
    struct Case {
        const char* url;
        bool web;
        bool one_click;
    } cases[] = {
        {"http://news.example.com/unsub?u=1", true, false},
        {"https://news.example.com/unsub?u=1", true, true},
        {"https://user@news.example.com/", false, false},
        {"https://user:pw@news.example.com/", false, false},
        {"https://:pw@news.example.com/", false, false},
        {"ftp://news.example.com/", false, false},
        {"https://localhost/", false, false},
        {"https://LOCALHOST/", false, false},
        {"https://localhost./", false, false},
        {"https://a.b.localhost/", false, false},
        {"https://localhost.example.com/", true, true},
        {"https://mylocalhost/", true, true},
        {"https://10.1.2.3/", false, false},
        {"https://192.168.0.1/", false, false},
        {"https://[::1]/", false, false},
        {"https://[fe80::1]/", false, false},
        {"https://[::ffff:192.168.0.1]/", false, false},
        {"https://[::ffff:8.8.8.8]/", true, true},
        {"https://[::8.8.8.8]/", true, true},
        {"https://8.8.8.8/", true, true},
        {"https://[2606:4700::1111]/", true, true},
        // numeric spellings of the loopback address are the loopback address
        {"http://2130706433/", false, false},
        {"http://0x7f.1/", false, false},
        {"http://127.1/", false, false},
        {"http://0177.0.0.1/", false, false},
        {"http://%31%32%37.0.0.1/", false, false},
        {"http://[::ffff:7f00:1]/", false, false},
        {"http://[::127.0.0.1]/", false, false},
        {"http://[::]/", false, false},
        {"http://0/", false, false},
        {"http://１２７.0.0.1/", false, false},
        {"https://xn--bcher-kva.example/", true, true},
        {"mailto:a@example.com", false, false},
    };
    for (const auto& c : cases) {
        Url url = url_of(c.url);
        EXPECT_EQ(is_safe_web_url(url), c.web) << c.url;
        EXPECT_EQ(is_safe_one_click_url(url), c.one_click) << c.url;
    }
}

TEST(UrlSafety, PublicAddressRanges) {
    struct Case {
        const char* address;
        bool is_public;
    } cases[] = {
        {"0.0.0.0", false},        {"0.255.255.255", false}, {"1.0.0.0", true},          {"9.255.255.255", true},
        {"10.0.0.0", false},       {"10.255.255.255", false}, {"11.0.0.0", true},        {"100.63.255.255", true},
        {"100.64.0.0", false},     {"100.127.255.255", false}, {"100.128.0.0", true},    {"127.0.0.1", false},
        {"169.254.1.1", false},    {"169.255.0.0", true},    {"172.15.255.255", true},   {"172.16.0.0", false},
        {"172.31.255.255", false}, {"172.32.0.0", true},     {"192.0.0.1", false},       {"192.0.1.0", true},
        {"192.0.2.1", false},      {"192.88.99.1", false},   {"192.88.100.1", true},     {"192.168.1.1", false},
        {"198.17.255.255", true},  {"198.18.0.0", false},    {"198.19.255.255", false},  {"198.20.0.0", true},
        {"198.51.100.7", false},   {"203.0.113.7", false},   {"203.0.114.7", true},      {"224.0.0.1", false},
        {"239.255.255.255", false}, {"240.0.0.1", false},    {"255.255.255.255", false}, {"8.8.8.8", true},
        {"[::]", false},           {"[::1]", false},         {"[::ffff:10.0.0.1]", false}, {"[::ffff:1.1.1.1]", true},
        {"[::a00:1]", false},      {"[fe80::1]", false},     {"[febf::1]", false},       {"[fec0::1]", false},
        {"[fc00::1]", false},      {"[fdff::1]", false},     {"[ff02::1]", false},       {"[100::1]", false},
        {"[100:0:0:1::1]", true},  {"[2001::1]", false},     {"[2001:0:ffff::1]", false}, {"[2001:1::1]", true},
        {"[2001:2::1]", false},    {"[2001:2:1::1]", true},  {"[2001:db8::1]", false},   {"[2002::1]", false},
        {"[64:ff9b::808:808]", false}, {"[64:ff9b:1::1]", false}, {"[64:ff9b:1:1::1]", true}, {"[2a00:1450::1]", true},
        {"[0:0:0:0:1:ffff:a00:1]", true},
    };
    // Each address is wrapped in an http URL so the parser fills url.ip. A row that yields no ip
    // fails at the ASSERT instead of testing nothing.
    for (const auto& c : cases) {
        auto url = url_of((std::string("http://") + c.address + "/").c_str());
        ASSERT_TRUE(url.ip) << c.address;
        EXPECT_EQ(is_public_address(*url.ip), c.is_public) << c.address;
    }
}
