#include "pelso/support/url.hpp"

#include <gtest/gtest.h>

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
        {"mailto:list@example.com?subject=unsub", "mailto:list@example.com?subject=unsub", "mailto"},
        {"MAILTO:a@b", "mailto:a@b", "mailto"},
        {"ftp://files.example/z", "ftp://files.example/z", "ftp"},
        {"javascript:alert(1)", "javascript:alert(1)", "javascript"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x", "http"},
        {"http://", nullptr, nullptr},
        {"https://a b.example/", nullptr, nullptr},
        {"not a url", nullptr, nullptr},
        {"/relative/path", nullptr, nullptr},
        {"https://exa\nmple.com/", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto url = pelso::parse_absolute_url(c.in);
        if (!c.serialized) {
            EXPECT_FALSE(url) << c.in << " gave " << (url ? url->serialized : "");
            continue;
        }
        ASSERT_TRUE(url) << c.in;
        EXPECT_EQ(url->serialized, c.serialized) << c.in;
        EXPECT_EQ(url->scheme, c.scheme) << c.in;
    }
    EXPECT_EQ(pelso::parse_absolute_url("https://Sub.Example.org/x")->host, "sub.example.org");
}
