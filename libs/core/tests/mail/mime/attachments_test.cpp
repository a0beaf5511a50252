/*
 * Tests the per-part attachment helpers. They read the file name a sender supplied, split MIME
 * parameters and decide whether a part is an attachment. They also list attachment parts in
 * document order with their section ids, clean file names for saving and flag risky types. Most
 * cases build a one-part message with single and query its root part, while the path test parses a
 * nested multipart. Each table test prints the input of a failing row.
 */
#include "pelso/mail/mime/attachments.hpp"
#include "pelso/mail/mime/parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso::mime;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

// A one-part message whose only part has these headers.
ParsedMessage single(const std::string& headers, const std::string& body = "x") {
    // The caller's headers end in CR LF, and the CR LF added here is the empty line that closes
    // the header block.
    return parse_complete_message("From: a@example.com\r\n" + headers + "\r\n" + body + "\r\n");
}

// Asks about the root part, which in a one-part message is the only part.
std::optional<std::string> name_of(const std::string& headers) {
    auto m = single(headers);
    return supplied_attachment_name(m, m.root());
}

}  // namespace

// The rows cover RFC 2231 continuations with percent-encoding and an extended UTF-8 value. A
// continuation segment that fails to decode is dropped while its neighbours are kept, which gives
// good.txt. Other rows cover RFC 2047 encoded words inside a quoted filename, a semicolon inside
// quotes, the Content-Type name as a fallback, an ISO-8859-1 extended value, and a blank filename
// that falls through to the name parameter. A disposition or type with no name yields nullopt.
TEST(SuppliedAttachmentName, Table) {
    struct Case {
        std::string headers;
        std::optional<std::string> name;
    } cases[] = {
        {"Content-Disposition: attachment; filename*0*=utf-8''na%C3%AFve; filename*1*=.pdf\r\n", "naïve.pdf"},
        {"Content-Disposition: attachment; filename*=UTF-8''%E2%82%AC%20rates.txt\r\n", "€ rates.txt"},
        {"Content-Disposition: attachment; filename*0*=utf-8''good; filename*1*=%zzbad; filename*2*=.txt\r\n",
         "good.txt"},
        {"Content-Disposition: attachment; filename=\"=?utf-8?q?r=C3=A9sum=C3=A9?=.pdf\"\r\n", "résumé.pdf"},
        {"Content-Disposition: attachment; filename=\"plain name.doc\"\r\n", "plain name.doc"},
        {"Content-Disposition: attachment; filename=\"a;b.txt\"\r\n", "a;b.txt"},
        {"Content-Type: application/pdf; name=\"typed.pdf\"\r\n", "typed.pdf"},
        {"Content-Type: application/pdf; name*=iso-8859-1''caf%E9.pdf\r\n", "café.pdf"},
        {"Content-Disposition: attachment; filename=\"  \"\r\nContent-Type: text/plain; name=\"fallback.txt\"\r\n",
         "fallback.txt"},
        {"Content-Disposition: attachment\r\n", std::nullopt},
        {"Content-Type: text/plain\r\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(name_of(c.headers), c.name) << c.headers;
}

// The raw header holds a lone Latin-1 byte that is not valid UTF-8. Only the two ends are checked,
// because the middle comes from the parser's own attribute decoding.
TEST(SuppliedAttachmentName, NonUtf8RawHeaderFallsBackToTheParsersAttributes) {
    auto name = name_of("Content-Disposition: attachment; filename=\"caf\xe9.txt\"\r\n");
    ASSERT_TRUE(name);
    EXPECT_THAT(*name, ::testing::StartsWith("caf"));
    EXPECT_THAT(*name, ::testing::EndsWith(".txt"));
}

// The parameter name is trimmed and lower-cased, the quotes are stripped from the value, and raw
// keeps the trimmed original text. A piece without an equals sign adds nothing, so three calls
// give two entries. Extended names such as name*0* keep their stars, and their values are not
// decoded here.
TEST(PushMimeParameter, SplitsNameValueAndRaw) {
    std::vector<MimeParameter> params;
    push_mime_parameter(params, "  FileName = \"quoted.txt\" ");
    push_mime_parameter(params, "no-equals-sign");
    push_mime_parameter(params, "name*0*=utf-8''a%20b");
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].name, "filename");
    EXPECT_EQ(params[0].value, "quoted.txt");
    EXPECT_EQ(params[0].raw, "FileName = \"quoted.txt\"");
    EXPECT_EQ(params[1].name, "name*0*");
    EXPECT_EQ(params[1].value, "utf-8''a%20b");
}

// A text part counts as a body unless it has an attachment disposition, a filename or a name; a
// Content-ID alone does not make it an attachment. text/calendar, images even when inline,
// application types and embedded messages count as attachments here. A part with no headers is a
// body.
TEST(IsAttachmentPart, Table) {
    struct Case {
        std::string headers;
        bool attachment;
    } cases[] = {
        {"Content-Type: text/plain\r\n", false},
        {"Content-Type: text/html\r\nContent-Disposition: inline\r\n", false},
        {"Content-Type: text/plain\r\nContent-ID: <c@x>\r\n", false},
        {"Content-Type: text/plain\r\nContent-Disposition: attachment\r\n", true},
        {"Content-Type: text/plain; name=\"notes.txt\"\r\n", true},
        {"Content-Type: text/plain\r\nContent-Disposition: inline; filename=\"n.txt\"\r\n", true},
        {"Content-Type: text/calendar\r\n", true},
        {"Content-Type: image/png\r\nContent-Disposition: inline\r\n", true},
        {"Content-Type: application/pdf\r\n", true},
        {"Content-Type: message/rfc822\r\n", true},
        {"Content-Type: message/global\r\n", true},
        {"", false},
    };
    for (const auto& c : cases) {
        // The message/rfc822 rows get a body that parses as a message in its own right.
        auto m = single(c.headers, c.headers.find("rfc822") != std::string::npos ? "Subject: in\r\n\r\nx" : "x");
        EXPECT_EQ(is_attachment_part(m, m.root()), c.attachment) << c.headers;
    }
}

// 1.2.2 is the image inside related inside alternative, and the text and HTML bodies beside it are
// skipped. Section 2 is an attached multipart, listed once without its PDF child. Section 3 is the
// embedded message, and its inner parts are not listed either.
TEST(AttachmentPartPaths, DocumentOrderWithoutDescendingIntoAttachments) {
    auto m = parse_complete_message(
        "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n"
        "--o\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
        "--a\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
        "--a\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
        "--r\r\nContent-Type: text/html\r\n\r\n<img src=cid:i>\r\n"
        "--r\r\nContent-Type: image/png\r\nContent-ID: <i>\r\n\r\npng\r\n"
        "--r--\r\n"
        "--a--\r\n"
        "--o\r\nContent-Type: multipart/mixed; boundary=z\r\nContent-Disposition: attachment\r\n\r\n"
        "--z\r\nContent-Type: application/pdf\r\n\r\npdf\r\n--z--\r\n"
        "--o\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nx\r\n"
        "--o--\r\n");
    auto paths = attachment_part_paths(m);
    std::vector<std::string> sections;
    // Each entry pairs a part index with a path, and only the path is turned into a section name.
    for (const auto& [index, path] : paths) sections.push_back(section_name(path));
    EXPECT_THAT(sections, ElementsAre("1.2.2", "2", "3"));
    EXPECT_EQ(mime_attachment_id("acct:INBOX:7", paths[0].second), "acct:INBOX:7:mime-v1:1.2.2");

    // In a one-part message the only path is the root, which the id spells as root.
    auto whole = single("Content-Type: application/pdf\r\n");
    auto root = attachment_part_paths(whole);
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(mime_attachment_id("M", root[0].second), "M:mime-v1:root");
}

// Each row also checks the 180-byte cap. Directory parts are cut off for both slash styles.
// Reserved punctuation, control characters and a right-to-left override are deleted without
// reordering the text. Leading and trailing dots and spaces are trimmed, and an empty result
// becomes attachment whatever position is passed.
TEST(SafeAttachmentFilename, Table) {
    // 300 a plus .pdf is 304 bytes. The four-byte extension is kept and the stem is cut to 176,
    // which gives exactly 180.
    std::string letters300(300, 'a');
    struct Case {
        std::string in;
        std::size_t position;
        std::string out;
    } cases[] = {
        {"report.pdf", 0, "report.pdf"},
        {"/tmp/x.sh", 0, "x.sh"},
        {"C:\\tmp\\x.exe", 0, "x.exe"},
        {"a\"b*c:d<e>f?g|h.txt", 0, "abcdefgh.txt"},
        {"evil\xe2\x80\xaegpj.exe", 0, "evilgpj.exe"},
        {"tab\tand\x01" "ctl.txt", 0, "tabandctl.txt"},
        {" . .hidden. . ", 0, "hidden"},
        {".bashrc", 0, "bashrc"},
        {". . .", 0, "attachment"},
        {"", 3, "attachment"},
        {letters300 + ".pdf", 0, std::string(176, 'a') + ".pdf"},
        {std::string(100, 'b') + "." + std::string(200, 'e'), 0, std::string(100, 'b') + "." + std::string(79, 'e')},
        {std::string(200, 'b'), 0, std::string(180, 'b')},
        {std::string(90, 'x') + "\xc3\xa9" + std::string(100, 'y') + ".doc", 0,
         std::string(90, 'x') + "\xc3\xa9" + std::string(84, 'y') + ".doc"},
        {std::string(200, ' ') + "x" + std::string(10, ' '), 0, "x"},
        {"x" + std::string(178, ' ') + "." + std::string(10, 'z'), 0, "x" + std::string(168, ' ') + ".zzzzzzzzzz"},
    };
    // With a 100-byte stem and a 200-byte extension, the extension is cut instead: 100 + 1 + 79 =
    // 180. In the é row, é counts as two bytes, so 90 + 2 + 84 + 4 = 180. In the last row the
    // spaces inside the name survive, and 1 + 168 + 1 + 10 = 180.
    for (const auto& c : cases) {
        auto got = safe_attachment_filename(c.in, c.position);
        EXPECT_EQ(got, c.out) << c.in;
        EXPECT_LE(got.size(), 180u);
    }
}

// A name is risky when its last extension, in any letter case, is an executable one, when the
// whole name is exe, or when the MIME type is a shell, executable or disk-image type whatever the
// name. Only the final extension counts, so x.exe.txt passes.
TEST(IsPotentiallyUnsafe, Table) {
    struct Case {
        const char* name;
        const char* type;
        bool unsafe;
    } cases[] = {
        {"x.sh", "application/octet-stream", true},
        {"report.EXE", "application/octet-stream", true},
        {"exe", "application/octet-stream", true},
        {"script.Command", "text/plain", true},
        {"archive.zip", "application/zip", false},
        {"notes.txt", "application/x-sh", true},
        {"disk.img", "application/x-apple-diskimage", true},
        {"setup", "application/x-msdownload", true},
        {"x.exe.txt", "text/plain", false},
        {"photo.jpg", "image/jpeg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_potentially_unsafe(c.name, c.type), c.unsafe) << c.name;
}
