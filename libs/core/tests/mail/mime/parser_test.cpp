/*
 * Checks the MIME parser. parse_complete_message turns raw bytes into a ParsedMessage whose parts
 * form one flat list indexed by PartIndex. Each part holds offsets into raw for its headers and
 * body, a kind, and decoded text for text parts. parse_header_block reads only the header block.
 * The readers (decoded_header, header_values, mime_type, safe_mime_type, decoded_part_bytes and
 * the charset helpers) are then checked on parsed messages or on hand-built parts.
 */
#include "pelso/mail/mime/parser.hpp"
#include "pelso/support/error.hpp"
#include "support/error_of.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using namespace pelso::mime;
using pelso::test::error_of;
using ::testing::ElementsAre;

namespace {

// Slices raw from body_start to body_end. at() throws on a bad index, so a miscounted part list
// fails instead of reading past the vector.
std::string body_of(const ParsedMessage& m, PartIndex i) {
    const auto& p = m.parts.at(i);
    return m.raw.substr(p.body_start, p.body_end - p.body_start);
}

// Headers run from header_start up to body_start, so the slice includes the blank line that ends
// them.
std::string headers_of(const ParsedMessage& m, PartIndex i) {
    const auto& p = m.parts.at(i);
    return m.raw.substr(p.header_start, p.body_start - p.header_start);
}

// An outer mixed message holding an alternative pair, an embedded message and a base64 inline
// image. Its preamble and epilogue belong to no part.
const std::string nested =
    "From: a@example.com\r\n"
    "Subject: nested\r\n"
    "Content-Type: multipart/mixed; boundary=outer\r\n"
    "\r\n"
    "preamble\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "plain\r\n"
    "--inner\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>html</p>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inside\r\n"
    "\r\n"
    "embedded body\r\n"
    "--outer\r\n"
    "Content-Type: image/png\r\n"
    "Content-Disposition: inline\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0KGgo=\r\n"
    "--outer--\r\n"
    "epilogue\r\n";

}  // namespace

// Parts are numbered depth first. 0 is the root and 1 is the alternative, with children 2 and 3. 4
// is the message/rfc822 part, whose embedded_root is 5, and 6 is the image. Body offsets stop
// before the CR LF that precedes a delimiter, so part 2's body is "plain". A multipart's body
// spans from its first delimiter to the end of its closing delimiter.
TEST(ParseCompleteMessage, BuildsTheFlatPartListWithOffsets) {
    auto m = parse_complete_message(nested);
    ASSERT_EQ(m.parts.size(), 7u);
    EXPECT_EQ(m.parts[0].kind, BodyKind::Multipart);
    EXPECT_THAT(m.parts[0].children, ElementsAre(1u, 4u, 6u));
    EXPECT_EQ(m.parts[1].kind, BodyKind::Multipart);
    EXPECT_THAT(m.parts[1].children, ElementsAre(2u, 3u));
    EXPECT_EQ(m.parts[2].kind, BodyKind::Text);
    EXPECT_EQ(m.parts[3].kind, BodyKind::Html);
    EXPECT_EQ(m.parts[4].kind, BodyKind::Message);
    EXPECT_EQ(m.parts[4].embedded_root, 5u);
    EXPECT_EQ(m.parts[5].kind, BodyKind::Text);
    EXPECT_EQ(m.parts[6].kind, BodyKind::InlineBinary);

    EXPECT_EQ(headers_of(m, 0),
              "From: a@example.com\r\nSubject: nested\r\nContent-Type: multipart/mixed; boundary=outer\r\n\r\n");
    EXPECT_EQ(body_of(m, 2), "plain");
    EXPECT_EQ(body_of(m, 3), "<p>html</p>");
    EXPECT_EQ(headers_of(m, 1), "Content-Type: multipart/alternative; boundary=inner\r\n\r\n");
    EXPECT_EQ(body_of(m, 1),
              "--inner\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain\r\n--inner\r\n"
              "Content-Type: text/html\r\n\r\n<p>html</p>\r\n--inner--");
    // The message/rfc822 part's body is the whole embedded message, headers included. Part 5
    // splits that same range into headers and body.
    EXPECT_EQ(body_of(m, 4), "Subject: inside\r\n\r\nembedded body");
    EXPECT_EQ(headers_of(m, 5), "Subject: inside\r\n\r\n");
    EXPECT_EQ(body_of(m, 5), "embedded body");
    EXPECT_EQ(body_of(m, 6), "iVBORw0KGgo=");
    EXPECT_EQ(*m.parts[2].text, "plain");
    EXPECT_EQ(*m.parts[5].text, "embedded body");
    EXPECT_EQ(m.parts[6].content_transfer_encoding, "base64");
    ASSERT_TRUE(m.parts[2].content_type);
    EXPECT_EQ(m.parts[2].content_type->type, "text");
    EXPECT_EQ(m.parts[2].content_type->subtype, "plain");
    // mime_attribute matches the parameter name in any case and gives nullptr when the parameter
    // is absent.
    EXPECT_EQ(*mime_attribute(*m.parts[2].content_type, "CHARSET"), "utf-8");
    EXPECT_EQ(mime_attribute(*m.parts[2].content_type, "format"), nullptr);
    ASSERT_TRUE(m.parts[6].content_disposition);
    EXPECT_EQ(m.parts[6].content_disposition->type, "inline");
    EXPECT_EQ(decoded_part_bytes(m.raw, m.parts[6]), std::string("\x89PNG\r\n\x1a\n", 8));
}

// Header fields are kept in source order with their names as written.
TEST(ParseCompleteMessage, TopLevelHeadersKeepTheirOrder) {
    auto m = parse_complete_message(nested);
    std::vector<std::string> names;
    for (const auto& h : m.root().headers) names.push_back(h.name);
    EXPECT_THAT(names, ElementsAre("From", "Subject", "Content-Type"));
}

// A message whose lines end only in CR has its raw rewritten to LF line ends, so its text ends
// lines in LF. The CR LF form keeps its bytes unchanged. Both give the same decoded Subject.
TEST(ParseCompleteMessage, BareCrMessageParsesLikeItsCrLfForm) {
    std::string crlf = "From: a@example.com\r\nSubject: cr\r\n\r\nline one\r\nline two\r\n";
    std::string cr = "From: a@example.com\rSubject: cr\r\rline one\rline two\r";
    auto a = parse_complete_message(crlf);
    auto b = parse_complete_message(cr);
    EXPECT_EQ(decoded_header(a, "Subject"), "cr");
    EXPECT_EQ(decoded_header(b, "Subject"), "cr");
    EXPECT_EQ(b.raw, "From: a@example.com\nSubject: cr\n\nline one\nline two\n");
    EXPECT_EQ(*b.parts[0].text, "line one\nline two\n");
    EXPECT_EQ(*a.parts[0].text, "line one\r\nline two\r\n");

    // A CR LF message that merely contains "\r\r" after its first LF is parsed unchanged.
    std::string mixed = "Subject: m\r\n\r\nbody\r\rmore\r\n";
    EXPECT_EQ(parse_complete_message(mixed).raw, mixed);
}

// Found by fuzzing: a multipart without a boundary parameter made the MIME library invent one and
// re-encode the Content-Type, which ran for minutes (and grew without bound) when another parameter had a
// long name. A hostile message must parse at once, and the stored header stays as the sender wrote it.
TEST(ParseCompleteMessage, AMultipartWithoutBoundaryIsReadAsItStands) {
    // The parameter name is "boun", then 1000 sevens, then "dary", so the type carries no boundary
    // parameter.
    const std::string content_type =
        " multipart/alternative; boun" + std::string(1000, '7') + "dary=\"alt-1\"\r\n";
    const std::string raw = "From: a@example.com\r\nContent-Type:" + content_type + "\r\n--alt-1\r\n\r\ntext\r\n--alt-1--\r\n";
    auto message = parse_complete_message(raw);
    const HeaderField* field = first_header(message, "Content-Type");
    ASSERT_NE(field, nullptr);
    // raw_value keeps the value exactly as sent, from the space after the colon through the line's
    // CR LF.
    EXPECT_EQ(field->raw_value, content_type);
    EXPECT_EQ(mime_type(message.root()), "multipart/alternative");
}

// Neither input has a header line, including the empty one, and both throw the same message.
TEST(ParseCompleteMessage, NoHeadersIsAnError) {
    for (std::string raw : {"", "just some text without a colon\n"})
        EXPECT_EQ(error_of([&] { parse_complete_message(raw); }), "message parser could not find RFC 5322 headers")
            << raw;
}

// raw is cut just after the blank line. The multipart type gets no child parts because its body is
// never read.
TEST(ParseHeaderBlock, IgnoresEverythingAfterTheBlankLine) {
    auto m = parse_header_block("Subject: only\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n\r\nbody\r\n--x--\r\n");
    EXPECT_EQ(m.raw, "Subject: only\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n");
    EXPECT_EQ(decoded_header(m, "subject"), "only");
    EXPECT_TRUE(m.parts[0].children.empty());
}

TEST(ParseHeaderBlock, BudgetsApply) {
    // 2 << 20 is 2,097,152 bytes, so this single header exceeds the header budget and throws
    // mime_headers_too_large.
    std::string big = "Subject: " + std::string(2 << 20, 'x') + "\r\n\r\n";
    EXPECT_EQ(error_of([&] { parse_header_block(big); }), "mime_headers_too_large");
}

// decoded_header matches the name in any case and skips an occurrence whose value is empty. It
// decodes encoded words from their charset into UTF-8, and gives "" when no field has the name.
// The fold in the second Subject drops its CR LF but keeps the two spaces after it, giving "and
// folded".
TEST(Readers, DecodedHeaderTakesTheFirstOccurrenceWithText) {
    auto m = parse_header_block(
        "Subject:\r\n"
        "Subject: =?utf-8?q?caf=C3=A9?= and\r\n  folded\r\n"
        "Subject: third\r\n"
        "To: =?iso-8859-1?q?J=FCrgen?= <j@example.de>\r\n\r\n");
    EXPECT_EQ(decoded_header(m, "SUBJECT"), "café and  folded");
    EXPECT_EQ(decoded_header(m, "To"), "Jürgen <j@example.de>");
    EXPECT_EQ(decoded_header(m, "Cc"), "");
}

// header_values returns every field with the name, in order. Each value is trimmed and encoded
// words stay encoded. A value holding a byte that is not valid UTF-8 is left out. In the folded
// first value the comma is followed by three spaces, one each for CR, LF and the continuation's
// own space.
TEST(Readers, HeaderValuesAreRawUnfoldedAndUtf8Only) {
    std::string raw =
        "List-Unsubscribe: <https://a.example/u>,\r\n <mailto:u@a.example>\r\n"
        "list-unsubscribe:   second  \r\n"
        "List-Unsubscribe: bad \xff byte\r\n"
        "List-Unsubscribe: =?utf-8?q?not_decoded?=\r\n\r\n";
    auto m = parse_header_block(raw);
    EXPECT_THAT(header_values(m, "List-Unsubscribe"),
                ElementsAre("<https://a.example/u>,   <mailto:u@a.example>", "second", "=?utf-8?q?not_decoded?="));
    EXPECT_TRUE(header_values(m, "Precedence").empty());
}

// safe_mime_type lower-cases and trims a bare type/subtype. Anything else falls back to
// application/octet-stream: parameters, inner spaces, a missing half, an extra slash, empty text
// or a non-ASCII letter.
TEST(Readers, SafeMimeType) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Image/PNG", "image/png"},
        {"  text/plain ", "text/plain"},
        {"application/vnd.ms-excel+xml_1", "application/vnd.ms-excel+xml_1"},
        {"Text/HTML; charset=utf-8", "application/octet-stream"},
        {"text/ html", "application/octet-stream"},
        {"text", "application/octet-stream"},
        {"/plain", "application/octet-stream"},
        {"text/", "application/octet-stream"},
        {"a/b/c", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"tëxt/plain", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_mime_type(c.in), c.out) << c.in;
}

// A part with no Content-Type gets text/plain from its Text kind. A declared type is lower-cased.
// application/pdf keeps its declared type while being classified Binary.
TEST(Readers, MimeTypeFallsBackToTheClassification) {
    auto m = parse_complete_message(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\n\r\nno headers\r\n"
        "--b\r\nContent-Type: TEXT/HTML\r\n\r\n<b>x</b>\r\n"
        "--b\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n"
        "--b--\r\n");
    EXPECT_EQ(mime_type(m.parts[1]), "text/plain");
    EXPECT_EQ(mime_type(m.parts[2]), "text/html");
    EXPECT_EQ(mime_type(m.parts[3]), "application/pdf");
    EXPECT_EQ(m.parts[3].kind, BodyKind::Binary);
    // A default ParsedPart with no content_type shows the fallback by kind alone: Html gives
    // text/html and InlineBinary gives application/octet-stream.
    ParsedPart bare;
    bare.kind = BodyKind::Html;
    EXPECT_EQ(mime_type(bare), "text/html");
    bare.kind = BodyKind::InlineBinary;
    EXPECT_EQ(mime_type(bare), "application/octet-stream");
}

// Identity encodings match in any case and with surrounding spaces, and return the body unchanged.
// Quoted-printable decodes "=C3=A9" and drops the final "=" as a soft break. An empty value and an
// unknown name are unsupported and decode to nothing.
TEST(Readers, TransferEncodings) {
    struct Case {
        std::optional<std::string> cte;
        bool supported;
        std::optional<std::string> decoded;
    } cases[] = {
        {std::nullopt, true, "caf=C3=A9 aGk="},
        {"7bit", true, "caf=C3=A9 aGk="},
        {" 8BIT ", true, "caf=C3=A9 aGk="},
        {"binary", true, "caf=C3=A9 aGk="},
        {"Quoted-Printable", true, "café aGk"},
        {"base64", true, std::nullopt},
        {"", false, std::nullopt},
        {"x-uuencode", false, std::nullopt},
    };
    std::string raw = "caf=C3=A9 aGk=";
    for (const auto& c : cases) {
        ParsedPart p;
        p.content_transfer_encoding = c.cte;
        p.body_start = 0;
        p.body_end = static_cast<std::uint32_t>(raw.size());
        EXPECT_EQ(has_supported_transfer_encoding(p), c.supported) << c.cte.value_or("(none)");
        // The shared raw text is not valid base64, so base64 is checked separately below.
        if (c.cte == "base64") continue;
        EXPECT_EQ(decoded_part_bytes(raw, p), c.decoded) << c.cte.value_or("(none)");
    }
    // CR LF inside and after the base64 text is ignored while decoding.
    ParsedPart b64;
    b64.content_transfer_encoding = "base64";
    std::string body = "aGVs\r\nbG8=\r\n";
    b64.body_end = static_cast<std::uint32_t>(body.size());
    EXPECT_EQ(decoded_part_bytes(body, b64), "hello");
}

// Offsets are checked against the bytes given. An end past their size, or a start after the end,
// yields std::nullopt; offsets 1 to 5 of "short" give "hort".
TEST(Readers, BodyOffsetsOutsideTheBytesGiveNothing) {
    ParsedPart p;
    p.body_start = 2;
    p.body_end = 10;
    EXPECT_EQ(decoded_part_bytes("short", p), std::nullopt);
    p.body_start = 4;
    p.body_end = 3;
    EXPECT_EQ(decoded_part_bytes("short", p), std::nullopt);
    p.body_start = 1;
    p.body_end = 5;
    EXPECT_EQ(decoded_part_bytes("short", p), "hort");
}

// Charset names match in any case and with surrounding spaces, and an empty name is unknown. An
// invalid byte in a utf-8 decode becomes the replacement character U+FFFD, whose UTF-8 bytes are
// EF BF BD.
TEST(Readers, CharsetTable) {
    EXPECT_TRUE(is_known_charset("iso-8859-2"));
    EXPECT_TRUE(is_known_charset(" Windows-1252 "));
    EXPECT_TRUE(is_known_charset("utf-8"));
    EXPECT_FALSE(is_known_charset("x-no-such-charset"));
    EXPECT_FALSE(is_known_charset(""));
    EXPECT_EQ(decode_charset("\xe1rv\xedz", "iso-8859-2"), "árvíz");
    EXPECT_EQ(decode_charset("ok \xff", "utf-8"), "ok \xEF\xBF\xBD");
    EXPECT_EQ(decode_charset("\x82\xa0", "shift_jis"), "あ");
}

// Parts 1 to 3 are the three text parts. Quoted-printable iso-8859-1 text decodes cleanly, and
// unlabelled 8-bit bytes still decode to text. An unknown charset sets encoding_problem.
TEST(ParsedText, CharsetsAndUnlabelledBytes) {
    auto m = parse_complete_message(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "M=FCller\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nunlabelled \xe9t\xe9\r\n"
        "--b\r\nContent-Type: text/plain; charset=x-no-such-charset\r\n\r\nbytes\r\n"
        "--b--\r\n");
    EXPECT_EQ(*m.parts[1].text, "Müller");
    EXPECT_FALSE(m.parts[1].encoding_problem);
    EXPECT_EQ(*m.parts[2].text, "unlabelled été");
    EXPECT_TRUE(m.parts[3].encoding_problem);
}
