/*
 * Checks parse_absolute_url against tables of inputs. Each case gives either the expected
 * serialised form, scheme or host and host kind, or nullptr for a refused input. Each accepted
 * host-table result is also parsed again from its own serialised form, which must reproduce that
 * string, so normalisation is stable. Separate checks read the split fields (host, path, query,
 * username, password) and show that a mailto URL has a host only when written with "//".
 */
#include "pelso/support/url.hpp"

#include <gtest/gtest.h>

// Normalisation shown by the table: the scheme and host are lower-cased, and a space in a path or
// query is percent-encoded. Dot segments are resolved, and a scheme's default port is dropped (443
// for https, 80 for http) while 8080 stays. An empty http path becomes "/". Refused inputs include
// a missing host, a space or newline in the host, no scheme, an empty string and a scheme starting
// with a digit.
TEST(Url, ParsesAndNormalisesAbsoluteUrls) {
    struct Case {
        const char* in;
        const char* serialized;  // nullptr: refused
        const char* scheme;
    } cases[] = {
        {"https://Example.COM/a b?x=1#f", "https://example.com/a%20b?x=1#f", "https"},
        {"HTTPS://EXAMPLE.com:443/x/../a", "https://example.com/a", "https"},
        {"http://example.com", "http://example.com/", "http"},
        {"http://example.com:8080/p", "http://example.com:8080/p", "http"},
        {"http://example.com:80/p", "http://example.com/p", "http"},
        {"mailto:list@example.com?subject=unsub", "mailto:list@example.com?subject=unsub", "mailto"},
        {"MAILTO:a@b", "mailto:a@b", "mailto"},
        {"mailto:a@b?subject=two words", "mailto:a@b?subject=two%20words", "mailto"},
        {"ftp://files.example/z", "ftp://files.example/z", "ftp"},
        {"javascript:alert(1)", "javascript:alert(1)", "javascript"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x", "http"},
        {"https://user:pw@Example.com/", "https://user:pw@example.com/", "https"},
        {"http://", nullptr, nullptr},
        {"https://a b.example/", nullptr, nullptr},
        {"not a url", nullptr, nullptr},
        {"/relative/path", nullptr, nullptr},
        {"https://exa\nmple.com/", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"1http://x/", nullptr, nullptr},
    };
    // A refused case only checks that parsing failed. The streamed text prints the serialised form
    // of a wrong acceptance, so the failure shows what was produced.
    for (const auto& c : cases) {
        auto url = pelso::parse_absolute_url(c.in);
        if (!c.serialized) {
            EXPECT_FALSE(url) << c.in << " gave " << (url ? url->serialized : "");
            continue;
        }
        // ASSERT rather than EXPECT: it ends the test before the dereferences below when an
        // expected URL is refused.
        ASSERT_TRUE(url) << c.in;
        EXPECT_EQ(url->serialized, c.serialized) << c.in;
        EXPECT_EQ(url->scheme, c.scheme) << c.in;
    }
    // The host field is stored lower-cased, like the host inside the serialised form.
    EXPECT_EQ(pelso::parse_absolute_url("https://Sub.Example.org/x")->host, "sub.example.org");
    auto mailto = pelso::parse_absolute_url("mailto:a@b.example?subject=x");
    ASSERT_TRUE(mailto);
    // A mailto URL without "//" has no host; the address stays in path and the text after "?" goes
    // to query.
    EXPECT_FALSE(mailto->host);
    EXPECT_EQ(mailto->path, "a@b.example");
    EXPECT_EQ(mailto->query, "subject=x");
    auto with_user = pelso::parse_absolute_url("https://user:pw@example.com/");
    // The userinfo before "@" is split at the colon into username and password, and the host after
    // it is lower-cased as usual.
    EXPECT_EQ(with_user->username, "user");
    EXPECT_EQ(with_user->password, "pw");
}

// Hosts as the WHATWG URL standard reads them (and so as a browser opening the URL would). Written by
// hand where libcurl's own reading differs: numbers that are no valid address, IPv6 spellings, IDNA,
// trailing dots, zones.
TEST(Url, HostsFollowTheWhatwgRules) {
    using pelso::UrlHostKind;
    struct Case {
        const char* url;
        // Parts such as 09 or 08 start with 0, so they read as octal, where 8 and 9 are not
        // digits. When the last label is such a number the host is refused rather than taken as a
        // name. For IPv6 the longest run of zeros is compressed: 1:0:0:2:0:0:0:3 becomes
        // 1:0:0:2::3, and single zeros stay as written.
        const char* host;  // nullptr: the URL is refused
        UrlHostKind kind;
    } cases[] = {
        // IPv4 in decimal, octal, hexadecimal and shortened forms
        {"http://2130706433/", "127.0.0.1", UrlHostKind::Ipv4},
        {"http://0x7f.1/", "127.0.0.1", UrlHostKind::Ipv4},
        {"http://0x7F.0X0.0.1/", "127.0.0.1", UrlHostKind::Ipv4},
        {"http://127.1/", "127.0.0.1", UrlHostKind::Ipv4},
        {"http://127.0.1/", "127.0.0.1", UrlHostKind::Ipv4},
        {"http://0177.0.0.1/", "127.0.0.1", UrlHostKind::Ipv4},
        {"http://017700000001/", "127.0.0.1", UrlHostKind::Ipv4},
        {"http://0x7f000001/", "127.0.0.1", UrlHostKind::Ipv4},
        {"http://0x/", "0.0.0.0", UrlHostKind::Ipv4},
        {"http://0/", "0.0.0.0", UrlHostKind::Ipv4},
        {"http://10.0.0.1./", "10.0.0.1", UrlHostKind::Ipv4},
        {"http://192.168.257/", "192.168.1.1", UrlHostKind::Ipv4},
        {"http://4294967295/", "255.255.255.255", UrlHostKind::Ipv4},
        // percent-encoded hosts are decoded first
        {"http://%31%32%37.0.0.1/", "127.0.0.1", UrlHostKind::Ipv4},
        {"http://%30x7f.1/", "127.0.0.1", UrlHostKind::Ipv4},
        {"http://ex%41mple.com/", "example.com", UrlHostKind::Domain},
        {"http://a%2Fb.com/", nullptr, UrlHostKind::None},
        {"http://%2531.0.0.1/", nullptr, UrlHostKind::None},
        // ends in a number but is no address: refused, not taken for a name
        {"http://4294967296/", nullptr, UrlHostKind::None},
        {"http://1.2.3.256/", nullptr, UrlHostKind::None},
        {"http://0.0.0.0x100/", nullptr, UrlHostKind::None},
        {"http://1.2.3.4.5/", nullptr, UrlHostKind::None},
        {"http://a.b.c.09/", nullptr, UrlHostKind::None},
        {"http://09.1/", nullptr, UrlHostKind::None},
        {"http://foo.0x/", nullptr, UrlHostKind::None},
        {"http://1.2.3.08/", nullptr, UrlHostKind::None},
        // names that merely contain digits stay names
        {"http://1.2.3.4x/", "1.2.3.4x", UrlHostKind::Domain},
        {"http://x.1a/", "x.1a", UrlHostKind::Domain},
        {"http://EXAMPLE.com./", "example.com.", UrlHostKind::Domain},
        // IPv6: canonical form, IPv4-mapped and IPv4-compatible spellings
        {"http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", UrlHostKind::Ipv6},
        {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]", UrlHostKind::Ipv6},
        {"http://[0:0:0:0:0:ffff:7f00:1]/", "[::ffff:7f00:1]", UrlHostKind::Ipv6},
        {"http://[::127.0.0.1]/", "[::7f00:1]", UrlHostKind::Ipv6},
        {"http://[0:0:0:0:0:0:0:1]/", "[::1]", UrlHostKind::Ipv6},
        {"http://[FE80:0:0:0:0:0:0:1]/", "[fe80::1]", UrlHostKind::Ipv6},
        {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", UrlHostKind::Ipv6},
        {"http://[1:0:2:0:3:0:4:0]/", "[1:0:2:0:3:0:4:0]", UrlHostKind::Ipv6},
        {"http://[fe80::1%25eth0]/", nullptr, UrlHostKind::None},
        {"http://[::1.2.3]/", nullptr, UrlHostKind::None},
        {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, UrlHostKind::None},
        {"http://[::ffff:127.0.0.01]/", nullptr, UrlHostKind::None},
        // IDNA (UTS #46, non-transitional): mapped, then Punycode
        {"http://B%C3%BCcher.example/", "xn--bcher-kva.example", UrlHostKind::Domain},
        {"http://Bücher.example/", "xn--bcher-kva.example", UrlHostKind::Domain},
        {"http://faß.de/", "xn--fa-hia.de", UrlHostKind::Domain},
        {"http://ＥＸＡＭＰＬＥ.com/", "example.com", UrlHostKind::Domain},
        {"http://１２７.0.0.1/", "127.0.0.1", UrlHostKind::Ipv4},
        {"http://xn--bcher-kva.example/", "xn--bcher-kva.example", UrlHostKind::Domain},
        {"http://a\xE3\x80\x82localhost/", "a.localhost", UrlHostKind::Domain},
        // opaque hosts of other schemes keep controls and non-ASCII bytes percent-encoded
        {"htntp://1x%7f./07f.1/", "1x%7F.", UrlHostKind::Opaque},
        {"foo://b%C3%BCcher/", "b%C3%BCcher", UrlHostKind::Opaque},
        {"foo://Host.Example/", "Host.Example", UrlHostKind::Opaque},
        {"nps://a%%%33b/", "a%25%253b", UrlHostKind::Opaque},
        {"nps://\xFF\xFET/", "%FF%FET", UrlHostKind::Opaque},
        // a host that percent-decoding turns into a number would read back as an IPv4 address: refused
        {"np://03%340/", nullptr, UrlHostKind::None},
    };
    // Accepted rows compare the host text and its kind. Refused rows carry None only as filler.
    for (const auto& c : cases) {
        auto url = pelso::parse_absolute_url(c.url);
        if (!c.host) {
            EXPECT_FALSE(url) << c.url << " gave " << (url ? url->serialized : "");
            continue;
        }
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(url->host, c.host) << c.url;
        EXPECT_EQ(url->host_kind, c.kind) << c.url;
        // An address is held in ip exactly when the kind is Ipv4 or Ipv6. Domain and Opaque hosts
        // leave it empty.
        EXPECT_EQ(url->ip.has_value(), c.kind == UrlHostKind::Ipv4 || c.kind == UrlHostKind::Ipv6) << c.url;
        // The serialised URL reads back to itself.
        auto again = pelso::parse_absolute_url(url->serialized);
        ASSERT_TRUE(again) << url->serialized;
        EXPECT_EQ(again->serialized, url->serialized);
    }
}

// host_kind None here is the same value the refused rows of the host table carry.
TEST(Url, MailtoAndOtherOpaqueUrlsHaveNoHost) {
    auto plain = pelso::parse_absolute_url("mailto:unsub@example.com");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host_kind, pelso::UrlHostKind::None);
    // With "//" a mailto URL has an authority, as WHATWG reads any non-special URL.
    auto authority = pelso::parse_absolute_url("mailto://user@example.com");
    ASSERT_TRUE(authority);
    EXPECT_EQ(authority->host, "example.com");
    EXPECT_EQ(authority->username, "user");
}
