/*
 * Table-driven tests fix how message previews are pulled out as plain text. The cases cover HTML
 * to text, the nesting estimate that chooses between a tree and a linear reading, detection of
 * leftover MIME syntax, preview cleanup and truncation, and snippets taken from cut-off or
 * complete raw messages. Each case carries a name or its input, so a failing expectation names its
 * row.
 */
#include "pelso/mail/mime/html_text.hpp"
#include "pelso/mail/mime/snippet.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace pelso::mime;

// In the expected output, block elements become line breaks, with a blank line between paragraphs
// and one space between cells of a row. Runs of white space collapse to one space, except inside
// pre.
TEST(HtmlToText, Table) {
    struct Case {
        const char* name;
        std::string html;
        std::string text;
    } cases[] = {
        {"paragraphs", "<p>One</p><p>Two  words</p>", "One\n\nTwo words"},
        {"line breaks", "a<br>b<br/>c", "a\nb\nc"},
        {"script, style and head left out",
         "<html><head><title>T</title><style>p{}</style></head><body><script>x()</script>Body</body></html>", "Body"},
        {"entities", "caf&eacute; &amp; &lt;tag&gt; &#x263A;", "café & <tag> ☺"},
        {"lists and divs", "<ul><li>one</li><li>two</li></ul><div>after</div>", "one\ntwo\nafter"},
        {"table cells", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
        {"pre keeps white space", "<pre>x  y\n z</pre>", "x  y\n z"},
        {"white space collapses", "  lots \n\t of   space  ", "lots of space"},
        {"comments dropped", "a<!-- hidden -->b", "ab"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.name;
}

TEST(HtmlToText, DeepNestingIsReadWithoutATree) {
    // Deeper than the tree limit: the linear reading applies and finishes fast.
    std::string deep;
    // The 200,000 open div tags sit far past max_html_tree_nesting, so this result must come from
    // the linear reading. That reading still decodes the entity, drops the script body and turns
    // br into a newline.
    for (int i = 0; i < 200'000; ++i) deep += "<div>";
    deep += "bottom &amp; text<script>no()</script><br>next";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(html_to_text(deep), "bottom & text\nnext");
    // The ten-second bound is generous for about a megabyte of input, so only a reading far worse
    // than linear in depth should trip it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // Just at the limit the tree is built (and freed without deep recursion).
    std::string limit;
    for (std::size_t i = 0; i < max_html_tree_nesting; ++i) limit += "<span>";
    limit += "x";
    EXPECT_EQ(html_to_text(limit), "x");

    // Unclosed paragraphs and cells do not count as nesting.
    std::string sloppy;
    for (int i = 0; i < 5000; ++i) sloppy += "<p>p" + std::to_string(i);
    // Each new p closes the one before, so the output starts "p0", blank line, "p1", blank line.
    // The substr(0, 8) compares exactly those eight characters.
    EXPECT_EQ(html_to_text(sloppy).substr(0, 8), "p0\n\np1\n\n");
}

TEST(EstimatedHtmlNesting, Table) {
    auto repeat = [](std::string_view unit, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += unit;
        return out;
    };
    // The estimate never falls below the depth the HTML parser reaches; markup that nests deeply must
    // not pass as shallow, whatever end tags or slashes it adds.
    struct Case {
        const char* name;
        std::string html;
        // at_least and at_most bound the accepted estimate. For hostile rows, at_least is one past
        // max_html_tree_nesting, which forces the linear path. at_most is the number of opening
        // tags: 2000 for one tag per repeat, 4000 for two, or 4001 with the leading form.
        std::size_t at_least;
        std::size_t at_most;
    } cases[] = {
        {"balanced", "<div><p><span>x</span></p><p>y</p></div>", 3, 3},
        {"void elements", repeat("<br><img src=x><hr/>", 3000), 0, 0},
        {"unclosed paragraphs", repeat("<p>text", 3000), 1, 1},
        {"unclosed list items and cells",
         "<table><tr>" + repeat("<td>a<td>b<tr>", 1000) + "</table><ul>" + repeat("<li>i", 1000) + "</ul>", 1, 3},
        {"mis-nested inline end tag", repeat("<div><span><b>x</span></b></div>", 1000), 1, 3},
        {"end tags that close nothing", repeat("<div></span>", 2000), max_html_tree_nesting + 1, 2000},
        {"end tag of another formatting element", repeat("<b></i>", 2000), max_html_tree_nesting + 1, 2000},
        {"slash on an ordinary element", repeat("<div/>", 2000), max_html_tree_nesting + 1, 2000},
        {"unknown tag sharing a known prefix", repeat("<div-x></div>", 2000), max_html_tree_nesting + 1, 2000},
        {"ruby text outside ruby", repeat("<rt>", 2000), max_html_tree_nesting + 1, 2000},
        {"list items inside definitions", repeat("<li><dd>", 1000), max_html_tree_nesting + 1, 2000},
        {"cell end tag outside a table", repeat("<td><span></td>", 2000), max_html_tree_nesting + 1, 4000},
        {"form end tag with an open span", "<form>" + repeat("<span></form><form>", 2000), max_html_tree_nesting + 1, 4001},
    };
    for (const auto& c : cases) {
        auto n = estimated_html_nesting(c.html);
        EXPECT_GE(n, c.at_least) << c.name;
        EXPECT_LE(n, c.at_most) << c.name;
    }
}

// A true result comes from leading dashes, a MIME header name in any letter case anywhere in the
// line, the multipart preamble sentence, or an equals sign followed by two hex digits of either
// case. "=G0" and "a = b" fail that last test.
TEST(LooksLikeMimeArtifact, Table) {
    struct Case {
        std::string text;
        bool artifact;
    } cases[] = {
        {"  --boundary", true},
        {"Content-Type: text/plain", true},
        {"x CONTENT-TRANSFER-ENCODING: base64", true},
        {"This is a multipart message in MIME format.", true},
        {"caf=C3=A9", true},
        {"price =9f", true},
        {"a = b", false},
        {"=G0", false},
        {"ok", false},
        {"", false},
        {"Hello there", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_mime_artifact(c.text), c.artifact) << c.text;
}

// The cut to 240 counts characters, not bytes. 300 three-byte characters become 240, and the check
// at the end confirms 240 × 3 = 720 bytes, so no character is split. Markup is stripped only when
// the text reads as HTML, which is why "a < b and 1<2" survives.
TEST(CleanSnippet, Table) {
    std::string chinese;
    for (int i = 0; i < 300; ++i) chinese += "中";
    std::string expected_chinese;
    for (int i = 0; i < 240; ++i) expected_chinese += "中";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\tb\n\nc  d ", "a b c d"},
        {"  lead\xe2\x80\x83trail\xc2\xa0", "lead trail"},
        {chinese, expected_chinese},
        {std::string(300, 'x'), std::string(240, 'x')},
        {"<p>Hello</p><p>world</p>", "Hello world"},
        {"a < b and 1<2", "a < b and 1<2"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_snippet(c.in), c.out) << c.in.substr(0, 40);
    EXPECT_EQ(clean_snippet(chinese).size(), 720u);
}

// Each input is a raw message cut off mid-stream. The expected snippet is a text part decoded by
// its transfer encoding and charset into UTF-8, ending before a "-- " signature line. Headers cut
// before their blank line, or a body still looking like quoted-printable, give an empty snippet
// rather than raw syntax.
TEST(SnippetFromPartial, Table) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string snippet;
    } cases[] = {
        {"alternative cut after its plain part",
         "From: a@example.com\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "Gr=FC=DFe aus\r\nM=FCnchen\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>Gr",
         "Grüße aus München"},
        {"single-part message is its own candidate",
         "From: a@example.com\r\nContent-Type: text/plain\r\n\r\nFirst line\r\nsecond line, cut he", "First line second line, cut he"},
        {"signature stays out",
         "From: a@example.com\r\nContent-Type: text/plain\r\n\r\nMessage text\r\n-- \r\nSignature", "Message text"},
        {"html only", "From: a@example.com\r\nContent-Type: text/html\r\n\r\n<html><body><p>Hi <b>there</b></p>",
         "Hi there"},
        {"headers cut before their blank line",
         "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n"
         "Content-Transfer-Enc",
         ""},
        {"undecoded quoted-printable is refused",
         "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/x\r\n\r\n"
         "=E9t=E9 cont",
         ""},
        {"preamble skipped, second part used",
         "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\nThis is a multipart message in MIME format.\r\n"
         "--b\r\nContent-Type: image/png\r\n\r\npng\r\n--b\r\nContent-Type: text/plain\r\n\r\nthe text\r\n--b",
         "the text"},
        {"invalid UTF-8 repaired", "From: a@example.com\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nok \xff done",
         "ok \xEF\xBF\xBD done"},
        {"a CR that ends no line stays in its line",
         "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\r\nContent-Type: text/plain\r\n\r\n"
         "one\rtwo\r\r\nthree\r\n--b\r\nContent-Type: text/plain\r\n\r\nsecond part\r\n--b",
         "one two three"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(snippet_from_partial(c.bytes), c.snippet) << c.name;
}

// parsed_snippet returns nullopt when a complete message has no header block, a non-text type or
// an unknown transfer encoding. A whitespace-only plain part falls back to the HTML part.
TEST(ParsedSnippet, TextElseHtml) {
    EXPECT_EQ(parsed_snippet("Content-Type: text/plain\r\n\r\nbody"), "body");
    EXPECT_EQ(parsed_snippet("Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                             " \r\n--b\r\nContent-Type: text/html\r\n\r\n<p>from html</p>\r\n--b--\r\n"),
              "from html");
    EXPECT_EQ(parsed_snippet("no headers at all"), std::nullopt);
    EXPECT_EQ(parsed_snippet("Content-Type: application/pdf\r\n\r\n%PDF"), std::nullopt);
    EXPECT_EQ(parsed_snippet("Content-Type: text/html\r\nContent-Transfer-Encoding: bogus\r\n\r\n<p>x</p>"), std::nullopt);
}
