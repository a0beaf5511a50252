// Opening one synced message against Dovecot: only the parts needed for display are fetched, cid: images
// are inlined, attachments are listed with their identifiers and downloaded alone, and a mailbox or
// message that changed since the sync is refused.

#include "pelso/mail/imap/bodystructure.hpp"
#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/operations/account_locks.hpp"
#include "pelso/mail/operations/message_content.hpp"
#include "pelso/support/base64.hpp"
#include "support/async_run.hpp"
#include "sync_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace pelso;
using pelso::test::run;
using pelso::test::run_error;

namespace {

std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string base64_lines(std::string_view bytes) {
    std::string encoded = base64_encode(bytes);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
    return out;
}

const char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR fake image bytes";

std::string alternative_message() {
    return crlf("From: Ann <ann@example.org>\nTo: test@example.org\nSubject: Alternative\n"
                "Date: Mon, 1 Jun 2026 10:00:00 +0000\nMessage-ID: <alt@example.org>\nMIME-Version: 1.0\n"
                "Content-Type: multipart/alternative; boundary=\"b1\"\n\n--b1\n"
                "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
                "Caf=E9 plain body\n--b1\nContent-Type: text/html; charset=utf-8\n\n"
                "<p>Caf\xC3\xA9 <b>html</b> body</p>\n--b1--\n");
}

std::string related_message() {
    std::string png(kPng, sizeof(kPng) - 1);
    return crlf("From: Ann <ann@example.org>\nTo: test@example.org\nSubject: Related\n"
                "Date: Mon, 1 Jun 2026 10:00:00 +0000\nMIME-Version: 1.0\n"
                "Content-Type: multipart/mixed; boundary=\"m\"\n\n--m\n"
                "Content-Type: multipart/related; boundary=\"r\"\n\n--r\n"
                "Content-Type: text/html; charset=utf-8\n\n"
                "<p>Logo: <img src=\"CID:Logo.Part1\"></p>\n--r\n"
                "Content-Type: image/png\nContent-ID: <logo.part1>\nContent-Transfer-Encoding: base64\n\n") +
           base64_lines(png) +
           crlf("--r--\n--m\nContent-Type: application/pdf; name=\"report.pdf\"\n"
                "Content-Disposition: attachment; filename=\"report.pdf\"\nContent-Transfer-Encoding: base64\n\n") +
           base64_lines("%PDF-1.4 tiny") + crlf("--m--\n");
}

std::string nested_message() {
    return crlf("From: Ann <ann@example.org>\nTo: test@example.org\nSubject: Forwarded\n"
                "Date: Mon, 1 Jun 2026 10:00:00 +0000\nMIME-Version: 1.0\n"
                "Content-Type: multipart/mixed; boundary=\"n\"\n\n--n\nContent-Type: text/plain\n\nSee below.\n--n\n"
                "Content-Type: message/rfc822\n\nFrom: Bob <bob@example.org>\nSubject: Inner\n"
                "Content-Type: text/plain\n\nInner body that must not be fetched.\n--n--\n");
}

std::string rfc2231_message() {
    return crlf("From: Ann <ann@example.org>\nTo: test@example.org\nSubject: Greek file\n"
                "Date: Mon, 1 Jun 2026 10:00:00 +0000\nMIME-Version: 1.0\n"
                "Content-Type: multipart/mixed; boundary=\"g\"\n\n--g\nContent-Type: text/plain\n\nAttached.\n--g\n"
                "Content-Type: application/octet-stream\n"
                "Content-Disposition: attachment; filename*=utf-8''%CE%B1%CF%81%CF%87%CE%B5%CE%AF%CE%BF.txt\n\n"
                "data\n--g--\n");
}

std::string large_attachment_message(const std::string& bytes) {
    return crlf("From: Ann <ann@example.org>\nTo: test@example.org\nSubject: Large\n"
                "Date: Mon, 1 Jun 2026 10:00:00 +0000\nMIME-Version: 1.0\n"
                "Content-Type: multipart/mixed; boundary=\"l\"\n\n--l\nContent-Type: text/plain\n\nBig file.\n--l\n"
                "Content-Type: application/octet-stream; name=\"big.bin\"\n"
                "Content-Disposition: attachment; filename=\"big.bin\"\nContent-Transfer-Encoding: base64\n\n") +
           base64_lines(bytes) + crlf("--l--\n");
}

class OpenMessage : public test::SyncFixture {
protected:
    std::uint32_t add(const std::string& raw) {
        std::uint32_t uid = server_.append_message("INBOX", raw);
        sync();
        return uid;
    }
    MailSummary open(std::uint32_t uid) { return run(service_.fetch_message(account_, "INBOX", uid)); }
    std::string open_error(std::uint32_t uid) { return run_error(service_.fetch_message(account_, "INBOX", uid)); }
    AttachmentData download(std::uint32_t uid, const std::string& id) {
        return run(service_.fetch_attachment(account_, "INBOX", uid, id));
    }
    std::string id_of(std::uint32_t uid) { return stable_message_id(account_.id, "INBOX", uid); }
    // The commands Dovecot logged for this test's sessions are not available; the raw log shows the
    // section fetches instead.
};

TEST_F(OpenMessage, AnAlternativeShowsBothBodiesAndTheStoreIsUntouched) {
    std::uint32_t uid = add(alternative_message());
    auto before = row("INBOX", uid);
    MailSummary m = open(uid);
    EXPECT_EQ(m.content_state, "complete");
    EXPECT_EQ(m.body_text, "Caf\xC3\xA9 plain body");
    ASSERT_TRUE(m.body_html);
    EXPECT_NE(m.body_html->find("<b>html</b>"), std::string::npos);
    EXPECT_FALSE(m.has_attachments);
    EXPECT_EQ(m.subject, "Alternative");
    EXPECT_EQ(row("INBOX", uid)->body_text, before->body_text);
    // BODY.PEEK left the message unread.
    EXPECT_TRUE(server_.messages("INBOX").back().flags.empty());
}

TEST_F(OpenMessage, ACidImageIsInlinedAndOnlyTheAttachmentIsListed) {
    std::uint32_t uid = add(related_message());
    MailSummary m = open(uid);
    ASSERT_TRUE(m.body_html);
    std::string png(kPng, sizeof(kPng) - 1);
    EXPECT_NE(m.body_html->find("<img src=\"data:image/png;base64," + base64_encode(png) + "\">"), std::string::npos)
        << *m.body_html;
    EXPECT_EQ(m.body_text, "Logo:");
    ASSERT_EQ(m.attachments.size(), 1u);
    const Attachment& a = m.attachments[0].attachment;
    EXPECT_EQ(a.id, id_of(uid) + ":mime-v1:2");
    EXPECT_EQ(a.filename, "report.pdf");
    EXPECT_EQ(a.mime_type, "application/pdf");
    EXPECT_EQ(a.presentation, AttachmentPresentation::Downloadable);
    EXPECT_TRUE(m.attachments[0].data.empty());
    EXPECT_TRUE(m.has_attachments);

    AttachmentData pdf = download(uid, a.id);
    EXPECT_EQ(std::string(pdf.data.begin(), pdf.data.end()), "%PDF-1.4 tiny");
    EXPECT_EQ(pdf.attachment.size_bytes, 13);
    EXPECT_EQ(run_error(service_.fetch_attachment(account_, "INBOX", uid, id_of(uid) + ":mime-v1:9")),
              "attachment is not available for download");
}

TEST_F(OpenMessage, ANestedMessageIsOneAttachmentAndItsInsideIsNeverFetched) {
    std::uint32_t uid = add(nested_message());
    MailSummary m = open(uid);
    EXPECT_EQ(m.body_text, "See below.");
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].attachment.mime_type, "message/rfc822");
    EXPECT_EQ(m.attachments[0].attachment.id, id_of(uid) + ":mime-v1:2");
    EXPECT_GT(m.attachments[0].attachment.size_bytes, 0);
    EXPECT_EQ(m.body_text.find("Inner body"), std::string::npos);
}

TEST_F(OpenMessage, AnRfc2231FileNameInGreekIsDecoded) {
    std::uint32_t uid = add(rfc2231_message());
    MailSummary m = open(uid);
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].attachment.filename, "\xCE\xB1\xCF\x81\xCF\x87\xCE\xB5\xCE\xAF\xCE\xBF.txt");
    AttachmentData file = download(uid, m.attachments[0].attachment.id);
    EXPECT_EQ(file.attachment.filename, m.attachments[0].attachment.filename);
    EXPECT_EQ(std::string(file.data.begin(), file.data.end()), "data");
}

TEST_F(OpenMessage, ThirtyThreeAttachmentsNamedInRawUtf8AreListedAndDownloaded) {
    std::uint32_t uid = add(test::message_with_utf8_attachments(1, 33));
    MailSummary m = open(uid);
    EXPECT_EQ(m.body_text, "See the attached files.");
    ASSERT_EQ(m.attachments.size(), 33u);
    EXPECT_EQ(m.attachments[0].attachment.filename, test::utf8_attachment_name(1));
    EXPECT_EQ(m.attachments[32].attachment.filename, test::utf8_attachment_name(33));
    AttachmentData file = download(uid, m.attachments[32].attachment.id);
    EXPECT_EQ(std::string(file.data.begin(), file.data.end()), "file 33");
}

TEST_F(OpenMessage, ALargeAttachmentDownloadsWithItsExactBytes) {
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 random(7);
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    std::uint32_t uid = add(large_attachment_message(bytes));
    MailSummary m = open(uid);
    ASSERT_EQ(m.attachments.size(), 1u);
    AttachmentData file = download(uid, m.attachments[0].attachment.id);
    EXPECT_EQ(file.data.size(), bytes.size());
    EXPECT_TRUE(std::string(file.data.begin(), file.data.end()) == bytes);
    EXPECT_EQ(file.attachment.size_bytes, static_cast<std::int64_t>(bytes.size()));
}

// The list gives each file's own size, as saving and forwarding it do, whatever its transfer encoding: a
// quoted-printable file is fetched to learn it, a base64 file's is worked out from its encoded size (to
// within the byte its padding leaves open), and the server is asked to decode nothing.
TEST_F(OpenMessage, AttachmentsAreListedWithTheirDecodedSizes) {
    std::string quoted = "caf=C3=A9 =3D cr=C3=A8me\r\n";
    std::string raw = crlf("From: Ann <ann@example.org>\nTo: test@example.org\nSubject: Sizes\n"
                           "Date: Mon, 1 Jun 2026 10:00:00 +0000\nMIME-Version: 1.0\n"
                           "Content-Type: multipart/mixed; boundary=\"m\"\n\n--m\n"
                           "Content-Type: text/plain\n\nFive files.\n");
    // Three lengths, one for each padding base64 can end with, and one over many lines.
    for (std::size_t length : {311, 312, 313, 4548}) {
        std::string bytes(length, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 13) % 256);
        raw += crlf("--m\nContent-Type: application/octet-stream; name=\"" + std::to_string(length) +
                    ".bin\"\nContent-Disposition: attachment\nContent-Transfer-Encoding: base64\n\n") +
               base64_lines(bytes);
    }
    raw += crlf("--m\nContent-Type: text/plain; name=\"menu.txt\"\nContent-Disposition: attachment\n"
                "Content-Transfer-Encoding: quoted-printable\n\n") +
           quoted +
           crlf("--m\nContent-Type: text/plain; name=\"plain.txt\"\nContent-Disposition: attachment\n\n"
                "seven bit\n--m--\n");
    std::uint32_t uid = add(raw);
    MailSummary m = open(uid);
    ASSERT_EQ(m.attachments.size(), 6u);
    std::map<std::string, std::int64_t> listed;
    for (const auto& a : m.attachments) listed[a.attachment.filename] = a.attachment.size_bytes;
    for (std::size_t length : {311, 312, 313, 4548})
        EXPECT_NEAR(static_cast<double>(listed[std::to_string(length) + ".bin"]), static_cast<double>(length), 1.0)
            << length;
    EXPECT_EQ(listed["menu.txt"], 14);  // "café = crème", decoded from 24 bytes
    EXPECT_EQ(listed["plain.txt"], 9);  // sent as it is: the server's own count
    for (const auto& a : m.attachments) {
        AttachmentData file = download(uid, a.attachment.id);
        EXPECT_NEAR(static_cast<double>(file.data.size()), static_cast<double>(a.attachment.size_bytes), 1.0)
            << a.attachment.filename;
    }
}

// A message that is nothing but its file (a scanner's image, a script's CSV) lists the file's own size, as
// a file inside a multipart does: the 687-byte scan read 942 bytes, its base64 size.
TEST_F(OpenMessage, AMessageThatIsOnlyItsFileListsTheFilesOwnSize) {
    for (const auto& single : test::single_file_messages()) {
        std::uint32_t uid = add(single.raw);
        test::expect_single_file(single, open(uid), [&](const std::string& id) { return download(uid, id); });
    }
}

// Real mail often carries base64 cut short. Opening it must not ask the server to decode it: Dovecot ends
// the session over that ("Base64 data ends prematurely"). The message opens, its file is listed with a
// size worked out from the encoded one, and downloads as far as its bytes go.
TEST_F(OpenMessage, ACutShortBase64AttachmentOpens) {
    std::string bytes(300, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) % 256);
    std::string encoded = base64_lines(bytes);
    encoded.erase(encoded.size() - 5, 3);  // three characters short of the last group, line end kept
    std::uint32_t uid = add(crlf("From: Ann <ann@example.org>\nTo: test@example.org\nSubject: Cut short\n"
                                 "Date: Mon, 1 Jun 2026 10:00:00 +0000\nMIME-Version: 1.0\n"
                                 "Content-Type: multipart/mixed; boundary=\"c\"\n\n--c\n"
                                 "Content-Type: text/plain\n\nThe file is broken.\n--c\n"
                                 "Content-Type: application/pdf; name=\"cut.pdf\"\n"
                                 "Content-Disposition: attachment\nContent-Transfer-Encoding: base64\n\n") +
                            encoded + crlf("--c--\n"));
    std::uint32_t next = add(related_message());
    MailSummary m = open(uid);
    EXPECT_EQ(m.body_text, "The file is broken.");
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].attachment.filename, "cut.pdf");
    // Its bytes as far as they go; the size worked out from a broken encoding is near them.
    AttachmentData file = download(uid, m.attachments[0].attachment.id);
    EXPECT_NEAR(static_cast<double>(m.attachments[0].attachment.size_bytes), static_cast<double>(file.data.size()), 4.0);
    EXPECT_NEAR(static_cast<double>(file.data.size()), 297.0, 1.0);
    EXPECT_EQ(open(next).body_text, "Logo:");
}

// A message without MIME-Version whose Content-Type names a multipart it is not: its text is shown, not an
// empty body.
TEST_F(OpenMessage, AMultipartTypeWithoutMimeVersionShowsItsText) {
    std::uint32_t uid = add(crlf("From: Ann <ann@example.org>\nTo: test@example.org\nSubject: Old mailer\n"
                                 "Date: Mon, 1 Jun 2026 10:00:00 +0000\n"
                                 "Content-Type: multipart/mixed; boundary=\"nowhere\"\n\n"
                                 "Written by a mailer that knew no MIME.\n"));
    MailSummary m = open(uid);
    EXPECT_EQ(m.content_state, "complete");
    EXPECT_NE(m.body_text.find("Written by a mailer that knew no MIME."), std::string::npos) << m.body_text;
}

TEST_F(OpenMessage, ChangesOnTheServerSinceTheSyncAreRefused) {
    std::uint32_t uid = add(alternative_message());
    EXPECT_EQ(run_error(service_.fetch_message(account_, "Elsewhere", uid)), "mailbox catalogue is not initialized");
    server_.expunge("INBOX", std::to_string(uid));
    EXPECT_EQ(open_error(uid), "message is no longer available");
    server_.append_message("INBOX", alternative_message());
    server_.change_uid_validity("INBOX");
    EXPECT_EQ(open_error(uid), "mailbox identity changed; sync the account before opening this message");
    EXPECT_EQ(run_error(service_.fetch_attachment(account_, "INBOX", uid, id_of(uid) + ":mime-v1:1")),
              "mailbox identity changed; sync the account before saving this message");
}

// A message deleted on the server since the sync is gone, not broken: opening it, saving an attachment
// from it and fetching it whole all say so, and the reader gets the kind a gone message has.
TEST_F(OpenMessage, AMessageDeletedOnTheServerIsNoLongerAvailableEverywhere) {
    std::uint32_t uid = add(related_message());
    MailSummary m = open(uid);
    ASSERT_FALSE(m.attachments.empty());
    const std::string attachment_id = m.attachments[0].attachment.id;
    std::uint32_t other = add(alternative_message());
    server_.expunge("INBOX", std::to_string(uid) + "," + std::to_string(other));

    EXPECT_EQ(open_error(uid), "message is no longer available");
    EXPECT_EQ(run_error(service_.fetch_attachment(account_, "INBOX", uid, attachment_id)),
              "message is no longer available");
    EXPECT_EQ(run_error(service_.fetch_raw_message(account_, "INBOX", uid)), "message is no longer available");

    // The reader's road: the message-content load the desktop's command runs, never fetched before.
    mail::AccountOperationLocks locks;
    std::string failure = run_error(mail::load_message_content(store_, service_, locks, id_of(other)));
    EXPECT_EQ(failure, "message is no longer available");
    EXPECT_EQ(mail::to_string(mail::message_content_error_kind(failure)), "transient");
}

}  // namespace

