/*
 * Tests how the text and HTML bodies are chosen from a parsed message. The cases cover
 * alternatives, related roots, mixed joins, excluded attachments, transfer and charset decoding,
 * format=flowed, and the error raised when nothing decodes. select wraps select_bodies and turns a
 * thrown pelso Error into an error string, so each table row compares text, HTML and error
 * together. select_body_part and join_visible_html_segments are checked on their own for the
 * counts and joins behind that result.
 */
#include "pelso/mail/mime/body_selection.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/support/error.hpp"

#include <gtest/gtest.h>

using namespace pelso::mime;

namespace {

struct Part {
    std::string headers;
    std::string body;
};

// Always uses boundary bb. params is appended to the Content-Type line, so it must begin with its
// own semicolon, and the top-level headers before it come from the caller.
std::string multipart(const std::string& subtype, const std::vector<Part>& parts, const std::string& params = "") {
    std::string m = "Content-Type: multipart/" + subtype + "; boundary=bb" + params + "\r\n\r\n";
    for (const auto& p : parts) m += "--bb\r\n" + p.headers + "\r\n" + p.body + "\r\n";
    return m + "--bb--\r\n";
}

// extra adds headers after the Content-Type line and must end in CR LF.
Part plain(const std::string& body, const std::string& extra = "") {
    return {"Content-Type: text/plain; charset=utf-8\r\n" + extra, body};
}
Part html(const std::string& body, const std::string& extra = "") {
    return {"Content-Type: text/html; charset=utf-8\r\n" + extra, body};
}

struct Outcome {
    std::string text;
    std::optional<std::string> html;
    std::string error;
};

// Prepends a From header, so raw must start with the top-level Content-Type or with the empty
// line. On failure, text is empty, html is nullopt, and the error chain must hold exactly one
// entry.
Outcome select(const std::string& raw) {
    try {
        auto bodies = select_bodies(parse_complete_message("From: a@example.com\r\n" + raw));
        return {bodies.text, bodies.html, ""};
    } catch (const pelso::Error& e) {
        EXPECT_EQ(e.chain().size(), 1u);
        return {"", std::nullopt, e.full_message()};
    }
}

}  // namespace

// In an alternative, the last usable part of each kind wins, even when that part is a blank text.
// An undecodable alternative is skipped when another one decodes, and an error comes only when the
// sole candidate fails. A related part picks its root by the start parameter, matched without
// regard to case, and takes the first child when start names none. Mixed joins text parts with a
// blank line and HTML parts with a newline, and it drops blank HTML.
TEST(SelectBodies, Table) {
    struct Case {
        const char* name;
        std::string raw;
        std::string text;
        std::optional<std::string> html;
        std::string error;
    } cases[] = {
        {"alternative plain then html", multipart("alternative", {plain("p"), html("<p>h</p>")}), "p", "<p>h</p>", ""},
        {"alternative keeps the last text", multipart("alternative", {plain("first"), plain("second")}), "second",
         std::nullopt, ""},
        {"alternative keeps the last html",
         multipart("alternative", {plain("p"), html("<p>1</p>"), html("<p>2</p>")}), "p", "<p>2</p>", ""},
        {"blank last alternative wins", multipart("alternative", {plain("real"), html("<p>h</p>"), plain("  \r\n ")}),
         "", "<p>h</p>", ""},
        {"one alternative decodes, one does not",
         multipart("alternative", {{"Content-Type: text/plain\r\nContent-Transfer-Encoding: x-uuencode\r\n", "x"},
                                   html("<p>ok</p>")}),
         "", "<p>ok</p>", ""},
        {"related by start parameter",
         multipart("related", {html("<p>first</p>", "Content-ID: <other>\r\n"), html("<p>root</p>", "Content-ID: <root.1>\r\n")},
                   "; start=\"<ROOT.1>\"; type=\"text/html\""),
         "", "<p>root</p>", ""},
        {"related start names no child", multipart("related", {html("<p>first</p>"), html("<p>second</p>")}, "; start=\"<nope>\""),
         "", "<p>first</p>", ""},
        {"mixed joins texts around an image",
         multipart("mixed", {plain("one"), {"Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n", "iVBORw0KGgo="},
                             plain("two")}),
         "one\n\ntwo", std::nullopt, ""},
        {"attached text is no body",
         multipart("mixed", {plain("body"), plain("att", "Content-Disposition: attachment\r\n"),
                             plain("named", "Content-Disposition: inline; filename=\"n.txt\"\r\n")}),
         "body", std::nullopt, ""},
        {"only candidate undecodable",
         "Content-Type: text/html\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n<p>x</p>\r\n", "", std::nullopt,
         "mime_content_undecodable"},
        {"unknown charset with UTF-8 bytes",
         "Content-Type: text/plain; charset=x-no-such-charset\r\n\r\nh\xc3\xa9llo\r\n", "h\xc3\xa9llo\r\n", std::nullopt,
         ""},
        {"unknown charset with invalid bytes",
         "Content-Type: text/plain; charset=x-no-such-charset\r\n\r\nh\xe9llo\r\n", "", std::nullopt,
         "mime_content_undecodable"},
        {"only attachments",
         multipart("mixed", {{"Content-Type: application/pdf\r\n", "%PDF"}, {"Content-Type: image/png\r\n", "png"}}), "",
         std::nullopt, ""},
        {"blank html segment dropped", multipart("mixed", {html("   "), html("<p>x</p>")}), "", "<p>x</p>", ""},
        {"two html segments joined", multipart("mixed", {html("<p>a</p>"), html("<p>b</p>")}), "", "<p>a</p>\n<p>b</p>",
         ""},
        {"quoted-printable and charset",
         "Content-Type: text/plain; charset=iso-8859-2\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "=C1rv=EDzt=FBr=F5\r\n",
         "Árvíztűrő\r\n", std::nullopt, ""},
        {"base64 utf-8", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\nY2Fmw6k=\r\n",
         "café", std::nullopt, ""},
        {"format=flowed with delsp",
         "Content-Type: text/plain; format=Flowed; DelSp=Yes\r\n\r\nsplit wo \r\nrd\r\n", "split word\r\n",
         std::nullopt, ""},
        {"format=fixed unchanged", "Content-Type: text/plain; format=fixed\r\n\r\nkeep \r\nspace\r\n",
         "keep \r\nspace\r\n", std::nullopt, ""},
        {"nested alternative inside mixed",
         multipart("mixed", {{"Content-Type: multipart/alternative; boundary=in\r\n",
                              "--in\r\nContent-Type: text/plain\r\n\r\ninner\r\n--in\r\nContent-Type: text/html\r\n\r\n"
                              "<b>inner</b>\r\n--in--"}}),
         "inner", "<b>inner</b>", ""},
        {"attached multipart contributes nothing",
         multipart("mixed", {plain("top"), {"Content-Type: multipart/mixed; boundary=in\r\nContent-Disposition: attachment\r\n",
                                             "--in\r\nContent-Type: text/plain\r\n\r\nhidden\r\n--in--"}}),
         "top", std::nullopt, ""},
        {"text/calendar is not a body", "Content-Type: text/calendar\r\n\r\nBEGIN:VCALENDAR\r\n", "", std::nullopt, ""},
        {"no content type is plain text", "\r\nplain body\r\n", "plain body\r\n", std::nullopt, ""},
    };
    // An unknown charset passes the bytes through only when they are already valid UTF-8. Flowed
    // text with DelSp removes the soft break together with its space, while fixed text keeps both.
    // A part with no Content-Type is plain text, text/calendar is no body, and attached parts add
    // nothing, including whole attached multiparts.
    for (const auto& c : cases) {
        auto got = select(c.raw);
        EXPECT_EQ(got.error, c.error) << c.name;
        EXPECT_EQ(got.text, c.text) << c.name;
        EXPECT_EQ(got.html, c.html) << c.name;
    }
}

// The bogus transfer encoding makes one undecodable candidate, and the HTML and the last plain
// part make two decoded ones. An argument of 99 lies past every part and gives zero counts instead
// of throwing.
TEST(SelectBodyPart, CountsCandidates) {
    auto m = parse_complete_message(
        "From: a@example.com\r\n" +
        multipart("alternative", {{"Content-Type: text/plain\r\nContent-Transfer-Encoding: bogus\r\n", "x"},
                                  html("<p>ok</p>"), plain("text")}));
    auto s = select_body_part(m, 0);
    EXPECT_EQ(s.decoded_count, 2u);
    EXPECT_EQ(s.undecodable_count, 1u);
    EXPECT_EQ(s.text_segments, std::vector<std::string>{"text"});
    EXPECT_EQ(select_body_part(m, 99).decoded_count, 0u);
}

// Whitespace-only segments are dropped before the rest are joined with newlines. When none are
// left the result is nullopt, not an empty string.
TEST(JoinVisibleHtmlSegments, Table) {
    EXPECT_EQ(join_visible_html_segments({}), std::nullopt);
    EXPECT_EQ(join_visible_html_segments({" ", "\n"}), std::nullopt);
    EXPECT_EQ(join_visible_html_segments({"a", " ", "b"}), "a\nb");
}
