// What reaches the notification server: a sender's markup stays text on servers that render markup.

#include "shell/notifier.hpp"

#include <gtest/gtest.h>

namespace pelso::desktop {
namespace {

TEST(NotificationText, MarkupIsEscapedOnlyForServersThatRenderIt) {
    struct Case {
        std::string text;
        std::string for_markup_server;
    } cases[] = {
        {"<a href=\"https://evil.example/\">Your bank</a>", "&lt;a href=&quot;https://evil.example/&quot;&gt;Your bank&lt;/a&gt;"},
        {"Tom & Jerry <tom@example.com>", "Tom &amp; Jerry &lt;tom@example.com&gt;"},
        {"<b>URGENT</b> it's <img src=x>", "&lt;b&gt;URGENT&lt;/b&gt; it&apos;s &lt;img src=x&gt;"},
        {"Plain subject, 100% fine", "Plain subject, 100% fine"},
        {"Grüße – 日本", "Grüße – 日本"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(notification_text(c.text, true), c.for_markup_server);
        EXPECT_EQ(notification_text(c.text, false), c.text);
    }
}

// A subject or name that would show reordered reaches the server without its bidi controls and marks.
TEST(NotificationText, BidiControlsNeverReachTheServer) {
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"Invoice \u202Egpj.exe\u202C paid", "Invoice gpj.exe paid"},
        {"\u2067Bank & Co\u2069", "Bank & Co"},
        {"\u202Dmoc.knab@ecivres", "moc.knab@ecivres"},
        // A direction mark first would turn the whole line right to left.
        {"\u200FQuarterly plan review", "Quarterly plan review"},
        {"\u061CBudget \u200Efor\u200F 2025", "Budget for 2025"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(notification_text(c.text, false), c.shown);
        EXPECT_EQ(notification_text(c.text, true), c.shown == "Bank & Co" ? "Bank &amp; Co" : c.shown);
    }
}

}  // namespace
}  // namespace pelso::desktop
