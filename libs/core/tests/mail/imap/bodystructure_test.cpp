/*
 * Tests reading an IMAP BODYSTRUCTURE into a MimePart tree, writing and rereading part headers,
 * decoding part bodies whole or in streamed pieces, and planning which parts a message display
 * fetches. fetch_line builds the ImapResponse a FETCH would give, parse feeds it a structure, and
 * outline flattens the resulting tree to text, so each table case compares a single string. Errors
 * are compared as error_of's full message, where "" means the call returned, so accepted and
 * refused inputs can share one table.
 */
#include "pelso/mail/imap/bodystructure.hpp"
#include "pelso/mail/imap/display_plan.hpp"
#include "pelso/mail/imap/part_decoding.hpp"

#include "pelso/support/base64.hpp"
#include "pelso/support/error.hpp"

#include "support/error_of.hpp"

#include <gtest/gtest.h>

using namespace pelso::imap;
using pelso::test::error_of;

namespace {

// Lines come out in the order a server sends them: the FETCH line, each continuation that follows
// a literal, then a tagged OK. Literals are attached in order with item other() and no UID.
// Callers that need another closing line erase the last one.
ImapResponse fetch_line(std::string line, std::vector<std::string> more = {}, std::vector<std::string> literals = {}) {
    ImapResponse r;
    r.lines.push_back(std::move(line));
    for (auto& l : more) r.lines.push_back(std::move(l));
    r.lines.push_back("D0003 OK Fetch completed\r\n");
    for (auto& l : literals) r.literals.push_back(ImapLiteral{std::move(l), ImapLiteralItem::other(), std::nullopt});
    return r;
}

// Wraps the structure in a one-message FETCH line that carries a UID before the BODYSTRUCTURE
// item.
MimePart parse(const std::string& structure) {
    return parse_bodystructure_response(fetch_line("* 1 FETCH (UID 1 BODYSTRUCTURE " + structure + ")\r\n"));
}

std::string parse_error(const std::string& structure) { return error_of([&] { parse(structure); }); }

// One line per part: section, type, size, disposition, parameters.
std::string outline(const MimePart& part) {
    // The root's path is empty, and section_name gives "" for it, so the root is labelled
    // explicitly. A missing disposition prints as "-".
    std::string out = (part.path.empty() ? "root" : section_name(part.path)) + " " + part.mime_type + " " +
                      std::to_string(part.size) + " " + part.disposition.value_or("-");
    for (const auto& [k, v] : part.params) out += " " + k + "=" + v;
    // Disposition parameters are marked "d:" so they stay apart from the Content-Type parameters,
    // even when the same key appears in both.
    for (const auto& [k, v] : part.disposition_params) out += " d:" + k + "=" + v;
    out += "\n";
    // Children are written depth-first in order, so the lines follow section numbering: 1, 1.1,
    // 1.2, 2.
    for (const auto& c : part.children) out += outline(c);
    return out;
}

// Wraps one text/plain leaf in `levels` multipart/mixed layers. nested(0) is the bare leaf, and
// nested(1) is "((leaf) "mixed")". The limits table uses it to put 64 levels on one side of the
// nesting limit and 65 on the other.
std::string nested(std::size_t levels) {
    std::string s = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)";
    for (std::size_t i = 0; i < levels; ++i) s = "(" + s + " \"mixed\")";
    return s;
}

}  // namespace

// Dovecot's own answers for the messages of the open-message integration test.
TEST(Bodystructure, ReadsTheStructuresDovecotSends) {
    struct Case {
        std::string structure;
        std::string outline;
    };
    // Multiparts print size 0 because their structure carries no size. An RFC 2231 filename* is
    // both decoded into "filename" and kept as sent. A message/rfc822 part gets no children from
    // its inner structure. In the last case a size that is not a number reads as 0 and no
    // disposition is recorded.
    const Case cases[] = {
        {R"((("text" "plain" ("charset" "iso-8859-1") NIL NIL "quoted-printable" 17 0 NIL NIL NIL NIL)("text" "html" ("charset" "utf-8") NIL NIL "7bit" 29 0 NIL NIL NIL NIL) "alternative" ("boundary" "b1") NIL NIL NIL))",
         "root multipart/alternative 0 - boundary=b1\n1 text/plain 17 - charset=iso-8859-1\n"
         "2 text/html 29 - charset=utf-8\n"},
        {R"(((("text" "html" ("charset" "utf-8") NIL NIL "7bit" 39 0 NIL NIL NIL NIL)("image" "png" NIL "<logo.part1>" NIL "base64" 44 NIL NIL NIL NIL) "related" ("boundary" "r") NIL NIL NIL)("application" "pdf" ("name" "report.pdf") NIL NIL "base64" 20 NIL ("attachment" ("filename" "report.pdf")) NIL NIL) "mixed" ("boundary" "m") NIL NIL NIL))",
         "root multipart/mixed 0 - boundary=m\n1 multipart/related 0 - boundary=r\n1.1 text/html 39 - charset=utf-8\n"
         "1.2 image/png 44 -\n2 application/pdf 20 attachment name=report.pdf d:filename=report.pdf\n"},
        {R"((("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 10 0 NIL NIL NIL NIL)("message" "rfc822" NIL NIL NIL "7bit" 109 (NIL "Inner" (("Bob" NIL "bob" "example.org")) (("Bob" NIL "bob" "example.org")) (("Bob" NIL "bob" "example.org")) NIL NIL NIL NIL NIL) ("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 36 0 NIL NIL NIL NIL) 4 NIL NIL NIL NIL) "mixed" ("boundary" "n") NIL NIL NIL))",
         "root multipart/mixed 0 - boundary=n\n1 text/plain 10 - charset=us-ascii\n2 message/rfc822 109 -\n"},
        {R"((("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 9 0 NIL NIL NIL NIL)("application" "octet-stream" NIL NIL NIL "7bit" 4 NIL ("attachment" ("filename*" "utf-8''%CE%B1%CF%81%CF%87%CE%B5%CE%AF%CE%BF.txt")) NIL NIL) "mixed" ("boundary" "g") NIL NIL NIL))",
         "root multipart/mixed 0 - boundary=g\n1 text/plain 9 - charset=us-ascii\n2 application/octet-stream 4 "
         "attachment d:filename=\xCE\xB1\xCF\x81\xCF\x87\xCE\xB5\xCE\xAF\xCE\xBF.txt "
         "d:filename*=utf-8''%CE%B1%CF%81%CF%87%CE%B5%CE%AF%CE%BF.txt\n"},
        // Upper case everywhere; line count and MD5 are passed over by the disposition search.
        {R"(("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "QUOTED-PRINTABLE" 120 4 NIL ("INLINE" NIL) NIL))",
         "root text/plain 120 inline charset=utf-8\n"},
        {R"(("text" "plain" NIL NIL NIL "7bit" 12a 1 NIL ("form-data" ("name" "x"))))", "root text/plain 0 -\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(outline(parse(c.structure)), c.outline) << c.structure;

    // The embedded message is a leaf that can be offered as an attachment, even though its
    // BODYSTRUCTURE describes an inner body.
    MimePart nested_message = parse(cases[2].structure);
    EXPECT_TRUE(nested_message.children[1].children.empty());
    EXPECT_TRUE(nested_message.children[1].is_attachment_candidate());
    // For a single-part message the body is the root, which has no section number, so its body is
    // fetched as TEXT.
    MimePart single = parse(cases[4].structure);
    EXPECT_EQ(section_name(single.path), "");
    EXPECT_EQ(response_body_section(single.path), "TEXT");
    // A MIME header fetch needs a nested section. The root gets nullopt, and its body fetch falls
    // back to TEXT.
    EXPECT_EQ(nested_section_mime_fetch_command(7, {1, 2}), "UID FETCH 7 (BODY.PEEK[1.2.MIME])");
    EXPECT_EQ(nested_section_mime_fetch_command(7, {}), std::nullopt);
    EXPECT_EQ(section_fetch_command(7, {}), "UID FETCH 7 (BODY.PEEK[TEXT])");
}

TEST(Bodystructure, LiteralsBodyIdsAndFileNames) {
    // A parameter value sent as a literal keeps its quote and backslash; a header literal naming
    // BODYSTRUCTURE is not taken for the item.
    ImapResponse r = fetch_line("* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {25}\r\n",
                                {" BODYSTRUCTURE (\"image\" \"png\" (\"name\" {7}\r\n", " \"x\") \"NIL\" NIL \"base64\" 4))\r\n"},
                                {"Subject: BODYSTRUCTURE\r\n\r\n", "a\"b\\.pn"});
    r.lines.erase(r.lines.end() - 1);
    r.lines.push_back("D0003 OK done\r\n");
    MimePart part = parse_bodystructure_response(r);
    // The quoted string "NIL" is a Content-ID of three letters, while the bare atom NIL on the
    // next line means none.
    EXPECT_EQ(part.params.at("name"), "a\"b\\.pn");
    EXPECT_EQ(part.content_id, "NIL");
    EXPECT_EQ(parse(R"(("image" "png" NIL NIL NIL "base64" 4))").content_id, std::nullopt);

    struct Case {
        std::string params;
        std::string key;
        std::optional<std::string> value;
    };
    // Percent escapes of an RFC 2231 value are undone. An undecodable filename* falls back to the
    // plain filename. With a language tag, the charset and tag prefix stay in the value. RFC 2047
    // B and Q words give the same text. An unknown charset or bad base64 drops the name.
    const Case cases[] = {
        {R"(("filename*" "UTF-8''%E2%82%AC.pdf"))", "filename", "\xE2\x82\xAC.pdf"},
        {R"(("filename" "old.pdf" "filename*" "UTF-8''%zz.pdf"))", "filename", "old.pdf"},
        {R"(("filename*" "utf-8'en'%E2%82%AC"))", "filename", "utf-8'en'\xE2\x82\xAC"},
        {R"(("filename" "=?UTF-8?B?w6l0w6kucGRm?="))", "filename", "\xC3\xA9t\xC3\xA9.pdf"},
        {R"(("filename" "=?UTF-8?Q?=C3=A9t=C3=A9.pdf?="))", "filename", "\xC3\xA9t\xC3\xA9.pdf"},
        {R"(("filename" "=?x-no-such-charset?B?YQ==?="))", "filename", std::nullopt},
        {R"(("filename" "=?UTF-8?B?not base64?="))", "filename", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case's parameter list becomes the disposition parameters of an "attachment" part.
        MimePart p = parse(R"(("application" "octet-stream" NIL NIL NIL "base64" 4 NIL ("attachment" )" + c.params + ")))");
        auto it = p.disposition_params.find(c.key);
        if (c.value) {
            ASSERT_NE(it, p.disposition_params.end()) << c.params;
            EXPECT_EQ(it->second, *c.value) << c.params;
        } else {
            // An undecodable name is not passed on as raw text: the key is absent and the marker
            // key appears exactly once in its place.
            EXPECT_EQ(it, p.disposition_params.end()) << c.params;
            EXPECT_EQ(p.disposition_params.count(std::string(kInvalidFilenameMarker)), 1u) << c.params;
        }
    }
    // Decoded to a single letter, the name is kept: only the marker case above is undecodable.
    MimePart a = parse(R"(("application" "octet-stream" NIL NIL NIL "base64" 4 NIL ("attachment" ("filename" "=?UTF-8?B?YQ==?="))))");
    EXPECT_EQ(a.disposition_params.at("filename"), "a");
}

TEST(Bodystructure, MalformedAndHostileStructuresFailWithTheirCodes) {
    struct Case {
        std::string structure;
        std::string error;
    };
    // Unterminated lists and strings are malformed. Missing type or subtype have their own
    // messages. 64 multipart levels pass and 65 give the nesting code. 100000 open parentheses,
    // and 81 empty nested lists inside one part, are refused as malformed.
    const Case cases[] = {
        {"(\"text\" (\"plain\"", "IMAP BODYSTRUCTURE is malformed"},
        {"(\"text\" \"pla\\", "IMAP BODYSTRUCTURE is malformed"},
        {"\"text\"", "BODYSTRUCTURE part is not a list"},
        {"()", "BODYSTRUCTURE omitted media type"},
        {"(NIL \"plain\")", "BODYSTRUCTURE omitted media type"},
        {"(\"text\" NIL)", "BODYSTRUCTURE omitted media subtype"},
        {"(\"text\")", "BODYSTRUCTURE omitted media subtype"},
        {"((\"text\" \"plain\") NIL)", "multipart BODYSTRUCTURE omitted subtype"},
        {"((\"text\" \"plain\"))", "multipart BODYSTRUCTURE omitted subtype"},
        {nested(64), ""},
        {nested(65), "mime_multipart_nesting_too_deep"},
        {std::string(100000, '('), "IMAP BODYSTRUCTURE is malformed"},
        {"(" + std::string(81, '(') + std::string(81, ')') + " \"x\")", "IMAP BODYSTRUCTURE is malformed"},
    };
    // Only the first 80 characters are printed on failure, since some structures run to 100000
    // characters.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.structure), c.error) << c.structure.substr(0, 80);

    // A multipart holding n identical leaves. 999 leaves plus their root are accepted, while 1000
    // leaves give the part-count code.
    auto parts = [](std::size_t n) {
        std::string s = "(";
        for (std::size_t i = 0; i < n; ++i) s += "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)";
        return s + " \"mixed\")";
    };
    EXPECT_EQ(parse_error(parts(999)), "");
    EXPECT_EQ(parse_error(parts(1000)), "mime_too_many_parts");
    // A parameter list of 32000 bare atoms is refused as malformed.
    std::string values = "(\"text\" \"plain\" (";
    for (int i = 0; i < 32000; ++i) values += "a ";
    EXPECT_EQ(parse_error(values + ") NIL NIL \"7bit\" 1)"), "IMAP BODYSTRUCTURE is malformed");

    // Without the item there is nothing to parse. The second call shows that the word inside a
    // quoted FLAGS string is not taken for the item.
    EXPECT_EQ(error_of([] { parse_bodystructure_response(fetch_line("* 1 FETCH (UID 1 FLAGS ())\r\n")); }),
              "IMAP server omitted BODYSTRUCTURE");
    EXPECT_EQ(error_of([] {
                  parse_bodystructure_response(fetch_line("* 1 FETCH (FLAGS (\"BODYSTRUCTURE (x y)\"))\r\n"));
              }),
              "IMAP server omitted BODYSTRUCTURE");
    // A 1 MiB literal comes before the BODYSTRUCTURE item. With the tagged line removed, the
    // response is only the FETCH line and its continuation, and the error comes from the literal's
    // size.
    ImapResponse big = fetch_line("* 1 FETCH (BODY[] {10}\r\n", {" BODYSTRUCTURE (\"text\" \"plain\"))\r\n"},
                                  {std::string(1024 * 1024, '"')});
    big.lines.erase(big.lines.end() - 1);
    EXPECT_EQ(error_of([&] { parse_bodystructure_response(big); }), "mime_headers_too_large");
}

TEST(MimePartHeaders, ParameterValuesCannotAddHeaders) {
    MimePart part;
    part.mime_type = "text/plain";
    part.transfer_encoding = "7bit";
    part.params["charset"] = "utf-8";
    // The quote, semicolon and backslash in "name" must survive as one value. The CR LF in
    // "evil"'s value and in the "bad name" key would start new header lines if written as they
    // are.
    part.params["name"] = "a\"; x=\"1\\";
    part.params["evil"] = "v\"\r\nContent-Transfer-Encoding: base64\r\nX: \"";
    part.params["bad name\r\nX-Injected"] = "1";
    // Gives the headers, a blank line, then the body exactly as passed.
    std::string entity = mime_part_headers(part, "aGVsbG8=");
    // The entity has exactly the parameters that could be written, and the body is not base64-decoded.
    EXPECT_EQ(decode_mime_part_raw(entity.substr(0, entity.find("\r\n\r\n") + 4), "aGVsbG8="), "aGVsbG8=");
    // Only the header block, up to and including the blank line, is read back.
    MimePart reread = mime_part_with_headers(MimePart{}, entity.substr(0, entity.find("\r\n\r\n") + 4));
    EXPECT_EQ(reread.params.at("name"), "a\"; x=\"1\\");
    EXPECT_EQ(reread.params.at("charset"), "utf-8");
    // The CR LF parameters are left out entirely, and the quote-laden "name" does not split into
    // an extra "x" parameter.
    EXPECT_EQ(reread.params.count("evil"), 0u);
    EXPECT_EQ(reread.params.count("x"), 0u);
    EXPECT_EQ(entity.find("X-Injected"), std::string::npos);
    EXPECT_EQ(entity.substr(entity.find("\r\n\r\n") + 4), "aGVsbG8=");
}

// Decoded in pieces as an attachment's section arrives, the bytes are those of the whole-body decoding, for
// each transfer encoding, bodies with and without a last line end, and pieces cut anywhere.
TEST(PartDecoding, StreamedBytesAreTheWholeBodysDecoding) {
    std::string binary;
    // 3000 bytes made deterministically from arithmetic, so the test does not depend on a random
    // source.
    for (int i = 0; i < 3000; ++i) binary.push_back(static_cast<char>((i * 7919) >> 3));
    const std::string encoded = pelso::base64_encode(binary);
    std::string lines;
    // Base64 wrapped at 76 characters per line, each ending in CR LF.
    for (std::size_t at = 0; at < encoded.size(); at += 76) lines += encoded.substr(at, 76) + "\r\n";
    // Cases include an upper-case encoding name, a body with no final line end, a trailing empty
    // line, a quoted-printable soft break and a trailing "=", raw 8bit and binary, a part naming
    // no encoding, and an empty body.
    struct Case {
        std::string headers, body;
    } cases[] = {
        {"Content-Transfer-Encoding: base64\r\n", lines},
        {"Content-Transfer-Encoding: BASE64\r\n", lines.substr(0, lines.size() - 2)},
        {"Content-Transfer-Encoding: base64\r\n", "aGVs\r\nbG8=\r\n\r\n"},
        {"Content-Transfer-Encoding: quoted-printable\r\n", "Caf=E9 soft=\r\nbreak =3D end\r\n"},
        {"Content-Transfer-Encoding: quoted-printable\r\n", "trailing=\r\n"},
        {"Content-Transfer-Encoding: 8bit\r\n", "caf\xc3\xa9\r\nline\r\n\r\n"},
        {"Content-Transfer-Encoding: binary\r\n", binary},
        {"Content-Type: application/octet-stream\r\n", "no encoding named, no line end"},
        {"Content-Transfer-Encoding: 7bit\r\n", ""},
    };
    for (const auto& c : cases) {
        const std::string whole = decode_mime_part_raw(c.headers, c.body);
        // Piece sizes of 1 and 3 cut through base64 quartets and "=XX" escapes. 77 cuts
        // 76-character lines between their CR and LF. body.size() + 1 feeds the whole body at
        // once, and for an empty body nothing is fed.
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{77}, c.body.size() + 1}) {
            // Built from the headers and the body's declared size before any bytes arrive.
            StreamedPartBytes streamed(c.headers, c.body.size());
            for (std::size_t at = 0; at < c.body.size(); at += piece) streamed.feed(std::string_view(c.body).substr(at, piece));
            std::vector<std::uint8_t> bytes = streamed.finish();
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), whole) << c.headers << "pieces of " << piece;
        }
    }
    // An unsupported encoding is refused when the decoder is built, before any byte is fed.
    EXPECT_EQ(error_of([] { StreamedPartBytes("Content-Transfer-Encoding: x-uuencode\r\n", 3); }),
              "MIME part uses an unsupported transfer encoding");
}

// Parts are 1 plain; 2 alternative of 2.1 plain and 2.2 related (2.2.1 html, 2.2.2 png); 3 plain;
// 4 pdf. Within the alternative the later branch is listed first. The two alternative parts carry
// records differing only in their second value, 1 and 0, their branch positions.
TEST(DisplayPlan, AlternativesRelatedAndBudgets) {
    auto leaf = [](std::string type, std::string subtype) {
        return "(\"" + type + "\" \"" + subtype + "\" NIL NIL NIL \"7bit\" 1 1)";
    };
    std::string related = "(" + leaf("text", "html") + "(\"image\" \"png\" NIL \"<I>\" NIL \"base64\" 1)" +
                          " \"related\" (\"start\" \"<NONE>\"))";
    std::string alternative = "(" + leaf("text", "plain") + related + " \"alternative\")";
    MimePart mixed =
        parse("(" + leaf("text", "plain") + alternative + leaf("text", "plain") + leaf("application", "pdf") + " \"mixed\")");
    SelectivePlan plan = selective_plan(mixed);
    std::vector<std::string> order;
    for (const auto& p : plan.text_parts) order.push_back(section_name(p.part.path));
    EXPECT_EQ(order, (std::vector<std::string>{"1", "2.2.1", "2.1", "3"}));
    EXPECT_EQ(plan.text_parts[1].alternatives, (std::vector<AlternativeBranch>{{1, 1, true}}));
    EXPECT_EQ(plan.text_parts[2].alternatives, (std::vector<AlternativeBranch>{{1, 0, true}}));
    // The png is an attachment even though it sits in the related part, whose start names no part.
    // The pdf is the second attachment, index 1, and each id joins the message id, "mime-v1" and
    // the section.
    ASSERT_EQ(plan.attachments.size(), 2u);
    EXPECT_EQ(plan.attachments[0].attachment_id("M"), "M:mime-v1:2.2.2");
    EXPECT_EQ(plan.attachments[1].attachment_id("M"), "M:mime-v1:4");
    EXPECT_EQ(plan.attachments[1].index, 1u);

    // Two plain branches: the last wins once it decodes, the first is then skipped.
    SelectivePlan two = selective_plan(
        parse(R"((("text" "plain" NIL NIL NIL "7bit" 1 1)("text" "plain" NIL NIL NIL "7bit" 1 1) "alternative"))"));
    // Choices are shared across the message's text parts: once the later plain branch is recorded
    // as decoded, its earlier sibling is no longer selected.
    BranchChoices choices;
    EXPECT_TRUE(alternative_branch_is_selected(two.text_parts[0], choices));
    record_successful_alternative_branches(two.text_parts[0], choices);
    EXPECT_FALSE(alternative_branch_is_selected(two.text_parts[1], choices));

    // 50 attachments pass and the 51st is refused.
    std::string many = "(";
    for (int i = 0; i < 50; ++i) many += "(\"image\" \"png\" NIL NIL NIL \"base64\" 1)";
    EXPECT_EQ(selective_plan(parse(many + " \"mixed\")")).attachments.size(), 50u);
    many += "(\"image\" \"png\" NIL NIL NIL \"base64\" 1)";
    EXPECT_EQ(error_of([&] { selective_plan(parse(many + " \"mixed\")")); }), "message has too many attachments");

    constexpr std::uint64_t MiB = 1024 * 1024;
    // 40 MiB and 5 MiB give a 10 MiB cap. The other two calls show the 25 MiB per-part limit and
    // the 50 MiB whole-body limit refusing.
    EXPECT_EQ(display_literal_limit(40 * MiB, 5 * MiB, "message display part"), 10 * MiB);
    EXPECT_EQ(error_of([] { display_literal_limit(40 * MiB, 12 * MiB, "message display part"); }),
              "message display part exceeds the 25 MiB safety limit");
    EXPECT_EQ(error_of([] { display_literal_limit(51 * MiB, 0, "inline image"); }),
              "message display body exceeds the 50 MiB safety limit");
    // The 25 MiB attachment limit is inclusive: exactly 25 MiB passes, one byte more fails.
    EXPECT_NO_THROW(validate_targeted_attachment_bytes(25 * MiB));
    EXPECT_EQ(error_of([] { validate_targeted_attachment_bytes(25 * MiB + 1); }),
              "attachment exceeds the 25 MiB safety limit");
}

TEST(PartDecoding, HeadersBodiesAndRecords) {
    std::string h = "Content-Type: text/plain; charset=iso-8859-1\r\n";
    // A block with no line after it gets a blank line ended after it, and an empty block becomes
    // just the blank line.
    finish_mime_headers(h);
    EXPECT_TRUE(h.ends_with("\r\n\r\n"));
    std::string empty;
    finish_mime_headers(empty);
    EXPECT_EQ(empty, "\r\n\r\n");
    // The iso-8859-1 text comes out as UTF-8 after quoted-printable decoding. The second call
    // joins format=flowed lines at the soft break's trailing space.
    EXPECT_EQ(decode_mime_part_body("Content-Type: text/plain; charset=iso-8859-1\r\n"
                                    "Content-Transfer-Encoding: quoted-printable\r\n",
                                    "Caf=E9"),
              "Caf\xC3\xA9");
    EXPECT_EQ(decode_mime_part_body("Content-Type: text/plain; format=flowed\r\n", "one \r\ntwo\r\n"), "one two\r\n");
    EXPECT_EQ(error_of([] { decode_mime_part_raw("Content-Transfer-Encoding: x-uuencode\r\n", "abc"); }),
              "MIME part uses an unsupported transfer encoding");

    MimePart image;
    image.path = {2};
    image.mime_type = "application/octet-stream";
    image.size = 99;
    MimePart done = mime_part_with_headers(
        image, "Content-Type: image/png; name=logo.png\r\nContent-ID: <Logo@X>\r\nContent-Location: http://x/l.png\r\n");
    EXPECT_EQ(done.mime_type, "image/png");
    // Content-ID loses its angle brackets, gains "cid:" and keeps its case. The counts below are
    // keyed in lower case, and a reference counts as unambiguous only when its count is 1; the
    // location appears twice.
    EXPECT_EQ(unique_mime_part_references(done), (std::vector<std::string>{"cid:Logo@X", "http://x/l.png"}));
    std::map<std::string, std::size_t> counts{{"cid:logo@x", 1}, {"http://x/l.png", 2}};
    EXPECT_TRUE(has_unambiguous_html_reference({"cid:logo@x"}, unique_mime_part_references(done), counts));
    EXPECT_FALSE(has_unambiguous_html_reference({"http://x/l.png"}, unique_mime_part_references(done), counts));

    // The id comes from the message id and section 2, the filename from the Content-Type name, and
    // the size from the structure's 99. With no disposition the part is inline and Embedded; with
    // "attachment" it becomes Both.
    pelso::AttachmentData record = attachment_data_from_part(PlannedAttachment{done, 0}, "M", {}, std::nullopt, true);
    EXPECT_EQ(record.attachment.id, "M:mime-v1:2");
    EXPECT_EQ(record.attachment.filename, "logo.png");
    EXPECT_EQ(record.attachment.size_bytes, 99);
    EXPECT_TRUE(record.attachment.is_inline);
    EXPECT_EQ(record.attachment.presentation, pelso::AttachmentPresentation::Embedded);
    done.disposition = "attachment";
    EXPECT_EQ(attachment_data_from_part(PlannedAttachment{done, 0}, "M", {}, std::nullopt, true).attachment.presentation,
              pelso::AttachmentPresentation::Both);
}
