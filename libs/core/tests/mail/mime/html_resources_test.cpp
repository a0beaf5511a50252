/*
 * Checks that html_resource_references and rewrite_html_resource_references agree on which
 * references exist, so a reference is replaced exactly when it is reported. Also checks that the
 * rewritten result is held to max_resolved_html_bytes.
 */
#include "pelso/mail/mime/html_resources.hpp"

#include "pelso/support/error.hpp"

#include <gtest/gtest.h>

using namespace pelso::mime;

// References are found in src and poster attributes and in CSS url() values, but not inside
// comments, script or title. "CID:A" is reported in lower case and rewritten. "url(cid:a )"
// reports "cid:a " with its space, which does not match the map key, so nothing changes. The href
// value is reported but left alone because the map lacks it. "<!-->" does not close the comment;
// it runs on to the later "-->".
TEST(HtmlResources, FindsAndRewritesReferencesWhereTheScannerAgrees) {
    struct Case {
        std::string html;
        std::set<std::string> references;
        std::string rewritten;  // with cid:a -> X
    };
    const Case cases[] = {
        {"<img src=\"CID:A\">", {"cid:a"}, "<img src=\"X\">"},
        {"<img src=cid:a>", {"cid:a"}, "<img src=X>"},
        {"<img src = 'cid:a' alt=x>", {"cid:a"}, "<img src = 'X' alt=x>"},
        {"<div style=\"background: URL( 'cid:a' )\">", {"cid:a"}, "<div style=\"background: URL( 'X' )\">"},
        {"<div style=\"x:url(cid:a )\">", {"cid:a "}, "<div style=\"x:url(cid:a )\">"},
        {"<!-- <img src=cid:a> --><script><img src=cid:a></script><title><img src=cid:a></title>", {},
         "<!-- <img src=cid:a> --><script><img src=cid:a></script><title><img src=cid:a></title>"},
        {"<script><img src=cid:a>", {}, "<script><img src=cid:a>"},
        {"<img alt=\"a>b\" src=cid:a>", {"cid:a"}, "<img alt=\"a>b\" src=X>"},
        {"<img srcset=cid:a data-src=cid:a>", {}, "<img srcset=cid:a data-src=cid:a>"},
        {"</img src=cid:a>", {}, "</img src=cid:a>"},
        {"<a href=\"http://x/\">", {"http://x/"}, "<a href=\"http://x/\">"},
        {"<!--> <img src=cid:a> -->", {}, "<!--> <img src=cid:a> -->"},
        {"<video poster=cid:a>", {"cid:a"}, "<video poster=X>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(html_resource_references(c.html), c.references) << c.html;
        EXPECT_EQ(rewrite_html_resource_references(c.html, {{"cid:a", "X"}}), c.rewritten) << c.html;
    }
}

// The input is 15 bytes. Replacing its 5-byte "cid:a" with max - 15 + 5 bytes gives exactly max
// bytes, and one byte more throws. An oversized input with nothing to replace comes back at full
// length.
TEST(HtmlResources, TheRewrittenHtmlIsBoundedTo50MiB) {
    std::string html = "<img src=cid:a>";
    std::string fits(max_resolved_html_bytes - html.size() + 5, 'x');  // "cid:a" is 5 bytes
    EXPECT_EQ(rewrite_html_resource_references(html, {{"cid:a", fits}}).size(), max_resolved_html_bytes);
    try {
        rewrite_html_resource_references(html, {{"cid:a", fits + "x"}});
        FAIL();
    } catch (const pelso::Error& e) {
        EXPECT_EQ(e.full_message(), "mime_resolved_html_too_large");
    }
    std::string huge(max_resolved_html_bytes + 1, 'x');
    EXPECT_EQ(rewrite_html_resource_references(huge, {}).size(), huge.size());
}
