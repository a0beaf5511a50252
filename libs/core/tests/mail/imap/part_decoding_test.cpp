#include "pelso/mail/imap/bodystructure.hpp"
#include "pelso/mail/imap/part_decoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelso::imap {
namespace {

MimePart served(std::string type, std::string charset, std::string encoding) {
    MimePart p;
    p.mime_type = std::move(type);
    if (!charset.empty()) p.params["charset"] = std::move(charset);
    p.transfer_encoding = std::move(encoding);
    return p;
}

// A server's BODYSTRUCTURE and the message's own headers disagree: the text the server describes is shown,
// never an error or an empty body.
TEST(PartDecoding, TheServersDescriptionWhereTheOwnHeadersCannotBeUsed) {
    struct Case {
        const char* name;
        std::string headers;
        MimePart part;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases{
        // No MIME-Version: RFC 2045 makes it text/plain whatever its Content-Type says (Courier's view).
        {"multipart without MIME-Version",
         "From: a@example.com\r\nSubject: s\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n",
         served("text/plain", "us-ascii", "7bit"), "Plain words and no boundary at all.\r\n",
         "Plain words and no boundary at all.\r\n"},
        // A type without subtype, and one that is no type at all (Cyrus's view: text/plain).
        {"type without subtype", "Content-Type: text\r\n", served("text/plain", "us-ascii", "7bit"),
         "Just text.\r\n", "Just text.\r\n"},
        {"invalid type", "Content-Type: <html>\r\n", served("text/plain", "us-ascii", "7bit"), "Still text.\r\n",
         "Still text.\r\n"},
        // The server's charset and transfer encoding decode what the own headers cannot name.
        {"server's encoding and charset", "Content-Type: text\r\n",
         served("text/plain", "iso-8859-1", "quoted-printable"), "Gr=FC=DFe\r\n", "Grüße\r\n"},
        // Headers that agree with the server are used: their format=flowed is undone.
        {"agreeing headers", "Content-Type: text/plain; charset=utf-8; format=flowed\r\n",
         served("text/plain", "utf-8", "7bit"), "one \r\ntwo\r\n", "one two\r\n"},
        // No Content-Type at all is the text/plain the server serves.
        {"no Content-Type", "Subject: s\r\n", served("text/plain", "utf-8", "8bit"), "ok\r\n", "ok\r\n"},
    };
    for (const auto& c : cases) {
        std::string text;
        ASSERT_NO_THROW(text = decode_text_part(c.headers, c.part, c.body)) << c.name;
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

// RFC 2045: a message without MIME-Version at the top is text/plain; its body is then read as one part.
TEST(PartDecoding, AMessageWithoutMimeVersionIsOnePlainTextPart) {
    EXPECT_TRUE(has_mime_version("Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed\r\n"));
    EXPECT_TRUE(has_mime_version("mime-version: 1.0\r\n\r\n"));
    EXPECT_FALSE(has_mime_version("Subject: MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n"));
    EXPECT_FALSE(has_mime_version(""));
    MimePart multipart;
    multipart.mime_type = "multipart/mixed";
    multipart.size = 42;
    multipart.children.push_back(served("text/plain", "us-ascii", "7bit"));
    const MimePart plain = plain_text_message_part(multipart);
    EXPECT_TRUE(plain.path.empty());
    EXPECT_TRUE(plain.children.empty());
    EXPECT_EQ(plain.mime_type, "text/plain");
    EXPECT_EQ(plain.size, 42u);
    // Its own headers name the multipart; the part's description decodes the text.
    EXPECT_EQ(decode_text_part("Content-Type: multipart/mixed; boundary=\"b\"\r\n", plain, "No parts here.\r\n"),
              "No parts here.\r\n");
}

TEST(PartDecoding, ServerDescribedHeadersCarryNoLineBreakOrQuote) {
    auto part = served("text/plain", "utf-8\"\r\nX-Injected: 1", "base64\r\nX-Other: 2");
    const auto block = server_described_headers(part);
    EXPECT_EQ(block, "Content-Type: text/plain; charset=\"utf-8X-Injected: 1\"\r\n"
                     "Content-Transfer-Encoding: base64X-Other: 2\r\n\r\n");
}

}  // namespace
}  // namespace pelso::imap
