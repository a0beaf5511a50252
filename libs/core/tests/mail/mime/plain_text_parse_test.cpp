// The direct reading of plain single text parts against the MIME library's reading of the same bytes:
// the parts it accepts, and the snippets of a varied corpus of message shapes, encodings and charsets cut
// at many lengths, must come out the same both ways.
#include "pelso/mail/mime/budget_preflight.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/mail/mime/snippet.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

using namespace pelso;
using namespace pelso::mime;

namespace {

// Installed by scripts/bootstrap (Debian's libpython3.11-testsuite): mail written by others.
const std::filesystem::path cpython_corpus = "/usr/lib/python3.11/test/test_email/data";

// Encodes bytes as base64 with "=" padding, adding CR LF after every 19 groups (76 output
// characters). Each three input bytes form a 24-bit number that is read six bits at a time. A
// missing second or third byte becomes "=", so one trailing byte gives two characters and "==".
std::string base64(std::string_view bytes) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? table[n & 63] : '=';
        if ((column += 4) >= 76) {
            out += "\r\n";
            column = 0;
        }
    }
    return out;
}

// Encodes bytes as quoted-printable. Printable ASCII other than "=", and the space, pass through;
// every other byte becomes "=" and two upper-case hex digits. A soft break "=\r\n" goes in before
// any piece that would take the line past 75 characters, so the soft "=" lands at column 76 at
// most.
std::string quoted_printable(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Only a CR directly followed by LF is kept as a line break. A lone CR or LF is encoded as
        // =0D or =0A.
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            out += "\r\n";
            column = 0;
            ++i;
            continue;
        }
        std::string piece = (c >= 33 && c <= 126 && c != '=') || c == ' '
                                ? std::string(1, static_cast<char>(c))
                                : std::string{'=', hex[c >> 4], hex[c & 15]};
        if (column + piece.size() > 75) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    }
    return out;
}

struct Body {
    const char* charset;  // nullptr: no charset parameter
    std::string bytes;    // in that charset, lines ending in CR LF
};

// Texts in several charsets and scripts, some with the signature separator, quoted lines or long lines.
const std::vector<Body>& bodies() {
    // Built once on first call and shared by every text_part call. The row order fixes which body
    // each pick draws, so adding or moving rows changes the generated corpus.
    static const std::vector<Body> all = {
        {"utf-8", "Hello Zo\xC3\xAB, the quarterly report is attached.\r\n\r\nRegards,\r\nBob\r\n-- \r\nBob Jones\r\n"},
        {"UTF-8", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD!\r\n"
                  "\xE7\x94\xB0\xE4\xB8\xAD \xE5\xA4\xAA\xE9\x83\x8E \xF0\x9F\x98\x80 emoji\r\n"},
        {"us-ascii", "Plain ASCII text\r\n> quoted line\r\n>> deeper\r\n\r\nAnd a paragraph after.\r\n"},
        {nullptr, "No charset at all, only ASCII words here.\r\nSecond line.\r\n"},
        {nullptr, "Unlabelled 8-bit: caf\xE9 na\xEFve\r\n"},
        {"iso-8859-1", "Gr\xFC\xDF" "e aus M\xFCnchen, \xE0 bient\xF4t!\r\n"},
        {"windows-1252", "Smart \x93quotes\x94 and \x80 euro \x85\r\n"},
        {"iso-8859-2", "\xC1rv\xEDzt\xFBr\xF5 t\xFCk\xF6rf\xFAr\xF3g\xE9p\r\n"},
        {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4 \xCD\xC9\xD2\r\n"},
        {"utf-8", "Broken UTF-8 \xFF\xFE here \xC3 and there\r\n"},
        {"x-unknown-charset", "Text in a charset nobody knows\r\n"},
        {"utf-8", std::string(3000, 'a') + " one very long line\r\n" + std::string(200, ' ') + "\r\nend\r\n"},
        {"utf-8", "\r\n   \r\n\t\r\n"},
        {"utf-8", "First line\r\n--not a boundary but starts with dashes\r\nafter dashes\r\n"},
        {"utf-8", "=E9 literal equals and =41 that look encoded\r\nContent-Type: text/plain in the text\r\n"},
    };
    return all;
}

// Bodies for text/html parts; text_part labels them utf-8 or gives them no charset.
const char* const html_bodies[] = {
    "<html><head><style>p{color:red}</style></head><body><p>Hello <b>there</b> &amp; welcome</p>"
    "<p>Second&nbsp;paragraph &eacute;t&eacute;</p></body></html>\r\n",
    "<div>Only a div</div><script>alert(1)</script><table><tr><td>a</td><td>b</td></tr></table>\r\n",
    "<p></p>\r\n",
};

struct Shape {
    std::string name;
    std::string content_type;  // the value after "Content-Type:", or "" for no header
    std::string extra_headers;
};

// Only the exact spellings listed are encoded. Any other value, such as x-uuencode or an identity
// encoding, leaves the bytes raw under that header. Base64 gets a final CR LF because base64()
// ends without one unless its last line filled all 76 characters.
std::string encoded(std::string_view bytes, std::string_view encoding) {
    if (encoding == "base64" || encoding == "BASE64") return base64(bytes) + "\r\n";
    if (encoding == "quoted-printable" || encoding == "Quoted-Printable") return quoted_printable(bytes);
    return std::string(bytes);
}

// An empty encoding means no Content-Transfer-Encoding header at all.
std::string encoding_header(std::string_view encoding) {
    return encoding.empty() ? std::string() : "Content-Transfer-Encoding: " + std::string(encoding) + "\r\n";
}

// One part: its headers and body, in a form drawn from the generator.
std::string text_part(std::mt19937& rng, bool html) {
    // pick(n) draws a value in [0, n) from the shared generator. Every draw advances rng, so the
    // order of picks here decides the whole corpus for a given seed.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    static const char* const encodings[] = {"",     "7bit",   "8bit",    "binary",           "base64",
                                            "BASE64", "quoted-printable", "Quoted-Printable", "x-uuencode", " 8bit "};
    const std::string encoding = encodings[pick(std::size(encodings))];
    std::string charset_param;
    std::string bytes;
    if (html) {
        bytes = html_bodies[pick(std::size(html_bodies))];
        charset_param = pick(2) ? "; charset=utf-8" : "";
    } else {
        const Body& body = bodies()[pick(bodies().size())];
        bytes = body.bytes;
        if (body.charset) charset_param = pick(2) ? std::string("; charset=") + body.charset
                                                  : std::string("; charset=\"") + body.charset + "\"";
    }
    // Each form has two {} slots, filled below with the subtype and then the charset parameter.
    // The forms vary the header name's case and add a trailing ";", a folded parameter line, extra
    // parameters, a comment, or a second Content-Type.
    static const char* const type_forms[] = {"Content-Type: text/{}{}\r\n",
                                             "content-type: text/{}{}\r\n",
                                             "CONTENT-TYPE: TEXT/{}{}\r\n",
                                             "Content-Type: text/{}{};\r\n",
                                             "Content-Type: text/{};\r\n\t{}\r\n",
                                             "Content-Type:text/{}{}; format=flowed\r\n",
                                             "Content-Type: text/{}{}; format=flowed; delsp=yes\r\n",
                                             "Content-Type: text/{}{}; name=\"note.txt\"\r\n",
                                             "Content-Type: text/{}{} (comment)\r\n",
                                             "Content-Type: text/{}{}; charset = utf-8\r\n",
                                             "Content-Type: text/{}{}\r\nContent-Type: text/html\r\n"};
    std::string form = type_forms[pick(std::size(type_forms))];
    const std::string subtype = html ? (pick(3) ? "html" : "HTML") : "plain";
    std::string param = charset_param;
    // In the folded form the parameter starts its own tab-indented line, so its leading "; " is
    // cut. For example, "; charset=utf-8" becomes "charset=utf-8".
    if (form.find(";\r\n\t{}") != std::string::npos && !param.empty()) param = param.substr(2);
    // find returns the first remaining {}, so the subtype must be substituted before the
    // parameter.
    form.replace(form.find("{}"), 2, subtype);
    form.replace(form.find("{}"), 2, param);
    std::string headers = form + encoding_header(encoding);
    // Cases 0 and 1 add a disposition, case 2 puts a Content-ID before the type, and cases 3 to 7
    // add nothing.
    switch (pick(8)) {
        case 0: headers += "Content-Disposition: inline\r\n"; break;
        case 1: headers += "Content-Disposition: attachment; filename=body.txt\r\n"; break;
        case 2: headers = "Content-ID: <part1@example.com>\r\n" + headers; break;
        default: break;
    }
    // The header keeps " 8bit " with its spaces, but encoded() is given the bare name. 8bit leaves
    // the bytes unchanged either way.
    const std::string trimmed_encoding = encoding == " 8bit " ? "8bit" : encoding;
    return headers + "\r\n" + encoded(bytes, trimmed_encoding);
}

// Fixed top-level fields plus at most one variant drawn by rng() % 7. The variants are a
// MIME-Version field, a folded field, raw 8-bit UTF-8 in a value, an mbox From line placed first,
// a line without a colon, or a space before the colon. Case 6 adds nothing.
std::string top_headers(std::mt19937& rng) {
    std::string h = "From: =?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <jm@example.de>\r\nTo: Bob <bob@example.net>\r\n"
                    "Subject: Quarterly report\r\nDate: Mon, 02 Jun 2025 10:00:00 +0200\r\n"
                    "Message-ID: <x1@example.de>\r\n";
    switch (rng() % 7) {
        case 0: h += "MIME-Version: 1.0\r\n"; break;
        case 1: h += "X-Long: folded\r\n  over two lines\r\n"; break;
        case 2: h += "Subject-8bit: caf\xC3\xA9\r\n"; break;
        case 3: h = "From sender@example.com Mon Jun  2 10:00:00 2025\r\n" + h; break;
        case 4: h += "Broken header line without a colon\r\n"; break;
        case 5: h += "X-Spaces : before the colon\r\n"; break;
        default: break;
    }
    return h;
}

// Boundaries differ by depth, so a nested multipart never reuses its parent's delimiter.
std::string boundary(int depth) { return "==b" + std::to_string(depth) + "_0123456789=="; }

// A message of a shape drawn from the generator: single parts, alternatives, mixed with attachments,
// related, nested, forwarded, with and without preambles.
std::string message(std::mt19937& rng) {
    const std::string head = top_headers(rng);
    // Builds one multipart with a quoted boundary and an optional preamble on half the draws. Each
    // part follows a delimiter line, and a closing delimiter ends the multipart.
    auto multipart = [&](std::string_view subtype, int depth, const std::vector<std::string>& parts) {
        std::string b = boundary(depth);
        std::string out = "Content-Type: multipart/" + std::string(subtype) + "; boundary=\"" + b + "\"\r\n\r\n";
        if (rng() % 2) out += "This is a multi-part message in MIME format.\r\n\r\n";
        for (const auto& p : parts) out += "--" + b + "\r\n" + p + "\r\n";
        return out + "--" + b + "--\r\n";
    };
    // An attachment of 600 random bytes from rng, base64-encoded under an attachment disposition.
    auto attachment = [&] {
        std::string data;
        for (int i = 0; i < 600; ++i) data += static_cast<char>(rng() & 0xFF);
        return "Content-Type: application/octet-stream; name=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n" +
               base64(data);
    };
    // There are nine shapes, and cases 0 and 1 both give a single text/plain part. Plain single
    // parts therefore come up twice as often as any other shape.
    switch (rng() % 9) {
        case 0:
        case 1: return head + text_part(rng, false);
        case 2: return head + text_part(rng, true);
        case 3: return head + multipart("alternative", 0, {text_part(rng, false), text_part(rng, true)});
        case 4: return head + multipart("mixed", 0, {text_part(rng, false), attachment()});
        case 5: return head + multipart("mixed", 0, {attachment(), text_part(rng, rng() % 2 == 0)});
        case 6:
            return head + multipart("mixed", 0,
                                    {multipart("alternative", 1, {text_part(rng, false), text_part(rng, true)}),
                                     attachment()});
        case 7:
            return head + multipart("related", 0,
                                    {text_part(rng, true),
                                     "Content-Type: image/png\r\nContent-ID: <img1>\r\nContent-Transfer-Encoding: "
                                     "base64\r\n\r\niVBORw0KGgo=\r\n"});
        // Case 8 is a mixed message holding a text part and a forwarded message/rfc822, whose own
        // headers come from top_headers.
        default:
            return head + multipart("mixed", 0,
                                    {text_part(rng, false), "Content-Type: message/rfc822\r\n\r\n" + top_headers(rng) +
                                                                text_part(rng, rng() % 2 == 0)});
    }
}

// Where a partial body may end: the server's 8 KiB, and shorter cuts inside headers, encodings and
// multi-byte characters.
std::vector<std::size_t> cuts(std::mt19937& rng, std::size_t size) {
    // Five cuts: the full size, the size capped at 8192, and three random offsets from 0 to size
    // inclusive. A cut of 0 gives an empty input.
    std::vector<std::size_t> out = {size, std::min<std::size_t>(size, 8192)};
    for (int i = 0; i < 3; ++i) out.push_back(rng() % (size + 1));
    return out;
}

// Compares the default reading with the reading forced to SnippetParsing::library_only. Any
// difference in the snippet fails with the case name.
void expect_same_snippets(const std::string& name, std::string_view bytes) {
    EXPECT_EQ(snippet_from_partial(bytes), snippet_from_partial(bytes, SnippetParsing::library_only)) << name;
    // The whole message as one part as well, as the search and the last-resort path read it.
    EXPECT_EQ(parsed_snippet(bytes), parsed_snippet(bytes, SnippetParsing::library_only)) << name;
}

}  // namespace

// What the direct reading accepts, it reads as the library does: type, parameters, transfer encoding,
// body bounds and decoded text; the rest it leaves to the library.
TEST(PlainTextMessage, AcceptsOnlyPlainShapesAndReadsThemAsTheLibraryDoes) {
    // A row counts as plain when parse_plain_text_message returns a value. The declined rows cover
    // a missing or repeated Content-Type, multipart, a name parameter, a disposition and an
    // unknown transfer encoding. They also cover an encoded word, a comment, bare LF, a missing
    // blank line, an mbox From line and a line with no colon.
    struct Case {
        const char* name;
        std::string raw;
        bool plain;
    } cases[] = {
        {"text, no parameters", "Content-Type: text/plain\r\n\r\nbody\r\n", true},
        {"quoted charset, quoted-printable",
         "Subject: x\r\nContent-Type: text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: quoted-printable"
         "\r\n\r\ncaf=E9 =\r\nsoft\r\n",
         true},
        {"folded parameters, base64",
         "Content-Type: text/html;\r\n\tcharset=utf-8\r\nContent-Transfer-Encoding: BASE64\r\n\r\nPGI+aGk8L2I+\r\n", true},
        {"flowed", "Content-Type: text/plain; charset=us-ascii; format=flowed; delsp=yes\r\n\r\nsoft \r\nbreak\r\n",
         true},
        {"header folded under another name", "X-A: one\r\n two\r\nContent-Type: text/plain\r\n\r\nbody", true},
        {"no Content-Type", "Subject: x\r\n\r\nbody\r\n", false},
        {"multipart", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n", false},
        {"a name", "Content-Type: text/plain; name=a.txt\r\n\r\nbody", false},
        {"a disposition", "Content-Type: text/plain\r\nContent-Disposition: inline\r\n\r\nbody", false},
        {"two types", "Content-Type: text/plain\r\nContent-Type: text/html\r\n\r\nbody", false},
        {"unknown encoding", "Content-Type: text/plain\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\nbody", false},
        {"an encoded word", "Content-Type: text/plain; charset=\"=?utf-8?q?x?=\"\r\n\r\nbody", false},
        {"a comment", "Content-Type: text/plain (note)\r\n\r\nbody", false},
        {"LF line ends", "Content-Type: text/plain\n\nbody", false},
        {"no blank line", "Content-Type: text/plain\r\n", false},
        {"mbox From line", "From a@b Mon Jun  2 10:00:00 2025\r\nContent-Type: text/plain\r\n\r\nbody", false},
        {"line without a colon", "Content-Type: text/plain\r\nnot a header\r\n\r\nbody", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = parse_plain_text_message(c.raw);
        ASSERT_EQ(plain.has_value(), c.plain);
        // Declined rows stop after the has_value check; accepted ones must match the library field
        // by field.
        if (!plain) continue;
        ParsedMessage library = parse_complete_message(c.raw);
        ASSERT_EQ(plain->parts.size(), 1u);
        ASSERT_EQ(library.parts.size(), 1u);
        const ParsedPart& a = plain->root();
        const ParsedPart& b = library.root();
        EXPECT_EQ(a.kind, b.kind);
        EXPECT_EQ(mime_type(a), mime_type(b));
        ASSERT_TRUE(a.content_type && b.content_type);
        ASSERT_EQ(a.content_type->attributes.size(), b.content_type->attributes.size());
        for (std::size_t i = 0; i < a.content_type->attributes.size(); ++i) {
            // Attribute names are compared without regard to case, but values must match exactly
            // and in the same order.
            EXPECT_TRUE(text::iequals(a.content_type->attributes[i].name, b.content_type->attributes[i].name));
            EXPECT_EQ(a.content_type->attributes[i].value, b.content_type->attributes[i].value);
        }
        EXPECT_EQ(a.content_transfer_encoding, b.content_transfer_encoding);
        EXPECT_EQ(a.body_start, b.body_start);
        EXPECT_EQ(a.body_end, b.body_end);
        EXPECT_EQ(a.text, b.text);
        EXPECT_EQ(a.encoding_problem, b.encoding_problem);
    }
}

// The X-Pad value alone is max_header_bytes long, so the whole header block is over budget and
// both readings must throw an Error.
TEST(PlainTextMessage, BudgetsApplyAsInTheLibraryReading) {
    const std::string huge_headers =
        "X-Pad: " + std::string(mime_budget::max_header_bytes, 'a') + "\r\nContent-Type: text/plain\r\n\r\nx";
    EXPECT_THROW(parse_plain_text_message(huge_headers), Error);
    EXPECT_THROW(parse_complete_message(huge_headers), Error);
}

// Thousands of generated messages of real-world shapes, each cut at several lengths.
TEST(PlainTextMessage, GeneratedCorpusGivesTheLibrarysSnippets) {
    // A fixed seed makes the corpus identical on every run, so a failing message index reproduces.
    // Each of the 1500 messages is compared at five cuts and once with LF line ends.
    std::mt19937 rng(20251215);
    for (int i = 0; i < 1500; ++i) {
        const std::string raw = message(rng);
        for (std::size_t cut : cuts(rng, raw.size()))
            expect_same_snippets("message " + std::to_string(i) + " cut at " + std::to_string(cut),
                                 std::string_view(raw).substr(0, cut));
        // The same message with bare LF line ends, as some stores and servers hand them over.
        std::string lf;
        // Dropping every CR turns each CR LF into a bare LF.
        for (char c : raw)
            if (c != '\r') lf += c;
        expect_same_snippets("message " + std::to_string(i) + " with LF line ends", lf);
    }
}

// Reads each file whose name starts with msg_, byte for byte. Each is checked both as stored and
// with every LF not already preceded by CR turned into CR LF. Both forms are cut four ways: whole,
// capped at 8192, half and a third.
TEST(PlainTextMessage, CPythonCorpusGivesTheLibrarysSnippets) {
    ASSERT_TRUE(std::filesystem::is_directory(cpython_corpus)) << cpython_corpus << " is missing: run scripts/bootstrap";
    std::size_t messages = 0;
    for (const auto& entry : std::filesystem::directory_iterator(cpython_corpus)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("msg_", 0) != 0) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string raw = ss.str();
        std::string crlf;
        for (char c : raw) {
            if (c == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf += '\r';
            crlf += c;
        }
        for (const std::string* form : std::initializer_list<const std::string*>{&raw, &crlf})
            for (std::size_t cut : {form->size(), std::min<std::size_t>(form->size(), 8192), form->size() / 2,
                                    form->size() / 3})
                expect_same_snippets(name + " cut at " + std::to_string(cut), std::string_view(*form).substr(0, cut));
        ++messages;
    }
    // A floor on the count keeps an emptied corpus from passing with nothing checked.
    EXPECT_GE(messages, 45u);
}

namespace {

// The header fields and what the catalogue reads of them, from both readings of one header block.
void expect_same_header_fields(const std::string& name, std::string_view block) {
    // If the direct reader throws, the library must throw too; if it declines with std::nullopt,
    // there is nothing to compare. Otherwise every field must match in name, raw value and offset,
    // in order. decoded_header and header_values must also agree for the listed fields.
    std::optional<ParsedMessage> plain;
    try {
        plain = parse_plain_header_block(block);
    } catch (const Error&) {
        EXPECT_THROW(parse_header_block(block), Error) << name;
        return;
    }
    if (!plain) return;
    ParsedMessage library = parse_header_block(block);
    ASSERT_EQ(plain->root().headers.size(), library.root().headers.size()) << name;
    for (std::size_t i = 0; i < library.root().headers.size(); ++i) {
        const HeaderField& a = plain->root().headers[i];
        const HeaderField& b = library.root().headers[i];
        EXPECT_EQ(a.name, b.name) << name;
        EXPECT_EQ(a.raw_value, b.raw_value) << name;
        EXPECT_EQ(a.offset, b.offset) << name;
    }
    for (const char* field : {"From", "To", "Cc", "Subject", "Date", "Message-ID", "References", "List-Unsubscribe"}) {
        EXPECT_EQ(decoded_header(*plain, field), decoded_header(library, field)) << name << " " << field;
        EXPECT_EQ(header_values(*plain, field), header_values(library, field)) << name << " " << field;
    }
}

// Builds a block of 1 to 9 fields drawn from the list, repeats allowed. The block ends with no
// blank line (1 draw in 6), a bare LF (1 in 6) or CR LF (4 in 6).
std::string fetched_header_block(std::mt19937& rng) {
    static const char* const fields[] = {
        "Date: Mon, 02 Jun 2025 10:00:00 +0200\r\n",
        "From: =?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <jm@example.de>\r\n",
        "From: \"Kov\xC3\xA1" "cs P\xC3\xA9ter\" <peter@example.hu>\r\n",
        "To: Bob <bob@example.net>,\r\n Carol <carol@example.org>\r\n",
        "Cc: =?iso-8859-1?q?Andr=E9?= <andre@example.fr>\r\n",
        "Subject: =?utf-8?b?w4FydsOtenTFsXLFkSB0w7xrw7ZyZsO6csOzZ8OpcA==?=\r\n",
        "Subject: Re: Quarterly report\r\n\tfolded with a tab\r\n",
        "Message-ID: <gen1.abcdef@example.org>\r\n",
        "In-Reply-To: <gen0.123@example.org>\r\n",
        "References: <a@x>\r\n <b@y>\r\n\t<c@z>\r\n",
        "List-Unsubscribe: <https://example.com/u?id=1>, <mailto:u@example.com>\r\n",
        "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n",
        "Precedence: bulk\r\n",
        "Auto-Submitted: auto-generated\r\n",
        "Reply-To:\r\n",
        "X-Empty:   \r\n",
        "X-8bit: caf\xE9 \xFF\r\n",
        "Content-Type: text/plain\r\n",
        "Broken line without a colon\r\n",
        "X-Spaces : before the colon\r\n",
    };
    std::string block;
    const int n = 1 + static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) block += fields[rng() % std::size(fields)];
    switch (rng() % 6) {
        case 0: break;                       // no blank line
        case 1: block += "\n"; break;        // a bare LF
        default: block += "\r\n"; break;
    }
    return block;
}

}  // namespace

// The rows show the direct reader declining any Content- field, a missing blank line, LF line ends
// and a line with no colon. Every row, accepted or not, also goes through the comparison helper.
TEST(PlainHeaderBlock, GivesTheLibrarysHeaderFields) {
    struct Case {
        const char* name;
        std::string block;
        bool plain;
    } cases[] = {
        {"fields and a continuation", "Subject: a\r\n b\r\nFrom: x@y\r\n\r\n", true},
        {"empty value", "Reply-To:\r\n\r\n", true},
        {"a Content- header", "Content-Type: text/plain\r\n\r\n", false},
        {"no blank line", "Subject: a\r\n", false},
        {"LF line ends", "Subject: a\n\n", false},
        {"a line without a colon", "Subject: a\r\nnot a field\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_plain_header_block(c.block).has_value(), c.plain) << c.name;
        expect_same_header_fields(c.name, c.block);
    }
    // 3000 generated blocks from a fixed seed come first. Then each corpus file is converted to CR
    // LF and cut just after its first blank line; blank + 4 keeps the full CR LF CR LF.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) expect_same_header_fields("block " + std::to_string(i), fetched_header_block(rng));
    for (const auto& entry : std::filesystem::directory_iterator(cpython_corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string crlf;
        for (char c : ss.str()) {
            if (c == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf += '\r';
            crlf += c;
        }
        const auto blank = crlf.find("\r\n\r\n");
        if (blank != std::string::npos)
            expect_same_header_fields(entry.path().filename().string(), std::string_view(crlf).substr(0, blank + 4));
    }
}
