/*
 * Tests that attachment extraction turns a parsed message and its raw bytes into a list of
 * attachments, each with an id, a file name, decoded data and a presentation, and that it enforces
 * count and size limits. Each case builds a raw message with the helpers below. It parses the
 * message with parse_complete_message and passes it to extract_attachments_from_raw, together with
 * the same raw text and an optional HTML body. The Seen projection and its PrintTo let gmock
 * compare and print the checked fields of a whole list at once.
 */
#include "pelso/mail/mime/attachment_extraction.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/support/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso;
using namespace pelso::mime;

namespace {

// Parses first and then extracts from the same raw text, so the parts found by the parser refer to
// the string handed to extraction. The fixed prefix passed here reappears at the front of every
// expected id.
std::vector<AttachmentData> extract(const std::string& raw, std::optional<std::string> html = std::nullopt) {
    ParsedMessage message = parse_complete_message(raw);
    return extract_attachments_from_raw(message, raw, "acct:INBOX:7", html);
}

// Returns an empty string when extraction succeeds, so a test can compare the thrown message or
// see that nothing was thrown. Only pelso Error is caught; any other exception escapes and fails
// the test.
std::string extract_error(const std::string& raw) {
    try {
        extract(raw);
        return "";
    } catch (const Error& e) {
        return e.message();
    }
}

// Builds a multipart/mixed message with boundary b. The first part given is section 1, so with
// kText first the later parts start at section 2.
std::string mixed(const std::vector<std::string>& parts) {
    std::string raw =
        "From: a@example.com\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
    // Each part gets its own delimiter line and a trailing CR LF before the next delimiter.
    for (const auto& p : parts) raw += "--b\r\n" + p + "\r\n";
    return raw + "--b--\r\n";
}

// A plain text part with no disposition or name, used as the body that the tests expect to be left
// out of the attachment list.
const std::string kText = "Content-Type: text/plain\r\n\r\nHello";

// An image/png part with base64 encoding. The extra headers must end in CR LF themselves, because
// only one CR LF is added here to close the header block.
std::string image(const std::string& headers, const std::string& body = "aGVsbG8=") {
    return "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n" + headers + "\r\n" + body;
}

// A flat copy of the attachment fields the tests compare; the defaulted equality lets ElementsAre
// match whole entries.
struct Seen {
    std::string id, filename, mime_type;
    AttachmentPresentation presentation;
    bool is_inline;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::vector<AttachmentData>& list) {
    std::vector<Seen> out;
    for (const auto& a : list)
        out.push_back({a.attachment.id, a.attachment.filename, a.attachment.mime_type, a.attachment.presentation,
                       a.attachment.is_inline});
    return out;
}

// gtest finds this through argument-dependent lookup, so a failure shows the fields instead of raw
// bytes.
void PrintTo(const Seen& s, std::ostream* os) {
    *os << s.id << " " << s.filename << " " << s.mime_type << " " << to_string(s.presentation) << " " << s.is_inline;
}

}  // namespace

// A non-multipart message is its own attachment. Its id ends in root rather than a section number,
// and the name comes from the Content-Type name parameter. size_bytes counts the decoded bytes, 8
// for the asserted text, not the length of the base64 text.
TEST(AttachmentExtraction, ASinglePartMessageIsItsOwnAttachment) {
    auto list = extract(
        "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].attachment.id, "acct:INBOX:7:mime-v1:root");
    EXPECT_EQ(list[0].attachment.filename, "report.pdf");
    EXPECT_EQ(list[0].attachment.size_bytes, 8);
    EXPECT_EQ(std::string(list[0].data.begin(), list[0].data.end()), "%PDF-1.4");
    EXPECT_EQ(list[0].attachment.presentation, AttachmentPresentation::Downloadable);
}

// Part 2 is referenced with an upper-case CID scheme and double quotes, and it is marked Both.
// Part 3 is referenced with single quotes but has no attachment disposition or filename, and it
// drops out of the list. Part 4 is not referenced at all and stays Downloadable and not inline.
TEST(AttachmentExtraction, PresentationFollowsWhatTheHtmlShows) {
    std::string raw = mixed({kText,
                             image("Content-Disposition: attachment; filename=\"a.png\"\r\nContent-ID: <one@x>\r\n"),
                             image("Content-ID: <two@x>\r\n"),
                             image("Content-Disposition: attachment; filename=\"c.png\"\r\n")});
    std::string html = "<img src=\"CID:one@x\"><img src='cid:two@x'>";
    EXPECT_THAT(seen(extract(raw, html)),
                ::testing::ElementsAre(Seen{"acct:INBOX:7:mime-v1:2", "a.png", "image/png", AttachmentPresentation::Both, true},
                                       Seen{"acct:INBOX:7:mime-v1:4", "c.png", "image/png",
                                            AttachmentPresentation::Downloadable, false}));
    // Without HTML every part is listed as a file.
    EXPECT_EQ(extract(raw).size(), 3u);

    // Two parts claiming one Content-ID: the body's use proves neither, so both are listed.
    std::string twins = mixed({kText, image("Content-ID: <same@x>\r\n"), image("Content-ID: <same@x>\r\n")});
    auto list = extract(twins, "<img src=\"cid:same@x\">");
    ASSERT_EQ(list.size(), 2u);
    // Neither twin is treated as shown in the body, even though the shared id appears in the HTML.
    EXPECT_EQ(list[0].attachment.presentation, AttachmentPresentation::Downloadable);
    EXPECT_EQ(list[1].attachment.presentation, AttachmentPresentation::Downloadable);
}

// A message/rfc822 part without a name gets a fixed .eml name. With a name, the colon in Re: Hello
// is removed and .eml is appended.
TEST(AttachmentExtraction, EmbeddedMessagesAreNamedAsEmlFiles) {
    std::string embedded = "From: b@example.com\r\nSubject: inner\r\n\r\ninner body";
    auto list = extract(mixed({kText, "Content-Type: message/rfc822\r\n\r\n" + embedded,
                               "Content-Type: message/rfc822; name=\"Re: Hello\"\r\n\r\n" + embedded}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].attachment.filename, "attached-message.eml");
    EXPECT_EQ(list[1].attachment.filename, "Re Hello.eml");
}

// Fifty attachments are accepted. The fifty-first makes extraction throw rather than cut the list
// short.
TEST(AttachmentExtraction, CountAndSizeLimits) {
    std::vector<std::string> fifty{kText};
    for (int i = 0; i < 50; ++i) fifty.push_back(image("Content-Disposition: attachment\r\n"));
    EXPECT_EQ(extract(mixed(fifty)).size(), 50u);
    fifty.push_back(image("Content-Disposition: attachment\r\n"));
    EXPECT_EQ(extract_error(mixed(fifty)), "message has more than 50 attachments");

    // Builds an unencoded part of n bytes, so its decoded size is exactly n.
    auto binary = [](std::size_t n) {
        return "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n"
               "Content-Disposition: attachment\r\n\r\n" + std::string(n, 'x');
    };
    // The part's body ends before the CR LF of the next boundary line.
    EXPECT_EQ(extract(mixed({kText, binary(26'214'400)}))[0].attachment.size_bytes, 26'214'400);
    // 26,214,400 is 25 × 1024 × 1024, so the limit is inclusive and one byte more throws.
    EXPECT_EQ(extract_error(mixed({kText, binary(26'214'401)})), "attachment exceeds the 25 MiB safety limit");
    // The 50 MiB total cannot be reached: decoded parts are never longer than the raw message, which
    // its own 50 MiB budget bounds first.
}
