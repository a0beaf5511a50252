/*
 * Builds the shared integration-test setup: a Dovecot started from the given options, a store in a
 * fresh temporary directory, an account pointed at that server and a mail service that trusts the
 * test CA. Each sync or header fetch opens its own new IMAP session and runs it to the end on the
 * test runtime, so only the store and the server carry state from one call to the next. The
 * message builders return raw text that tests append to the server and then check after opening.
 */
#include "sync_fixture.hpp"

#include "pelso/provider/provider.hpp"
#include "pelso/support/base64.hpp"
#include "support/async_run.hpp"
#include "support/test_ca.hpp"
#include "storage/store_internal.hpp"

#include <fstream>
#include <sstream>

namespace pelso::test {

namespace {

// A file that cannot be opened copies nothing into the stream, so the result is an empty string
// rather than an error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The service and account are taken by value so the coroutine keeps its own copies while
// suspended; the two pointers refer to fixture members, which outlive the call because run blocks
// the test's thread until the coroutine ends.
asio::awaitable<mail::SyncResult> sync_on_new_session(mail::MailService service, Account account, bool rebuild,
                                                      std::uint32_t batch_size,
                                                      std::vector<mail::SyncProgress>* reports,
                                                      const std::function<void(const mail::SyncProgress&)>* on_report) {
    // Connects with ImapClient::connect and the service's options, unlike headers_on_new_session
    // below, which goes through open_session.
    auto client = co_await imap::ImapClient::connect(account, service.imap_options());
    mail::SyncProgressCallback progress = [reports, on_report](const mail::SyncProgress& p) {
        reports->push_back(p);
        // An empty on_report_ holds no target and is skipped; every report is still recorded in
        // reports.
        if (*on_report) (*on_report)(p);
    };
    co_return co_await service.sync_mailboxes_with_progress_on_client(client, account, imap::mailbox_plans(account),
                                                                      rebuild, batch_size, progress);
}

// Fetches at most `limit` new INBOX headers on a session from open_session, which is dropped when
// the coroutine ends.
asio::awaitable<std::vector<MailSummary>> headers_on_new_session(mail::MailService service, Account account,
                                                                 std::uint32_t limit) {
    auto client = co_await service.open_session(account);
    co_return co_await service.fetch_new_inbox_headers(client, account, limit);
}

}  // namespace

// The archive and spam names set here are the defaults; a fixture subclass may overwrite them and
// save the account again.
Account dovecot_account(const DovecotServer& server) {
    AccountDraft draft;
    draft.email = "test@localhost";
    draft.username = server.user();
    draft.imap_host = server.host();
    draft.imap_port = server.imaps_port();
    draft.imap_security = Security::Tls;
    draft.archive_mailbox = "Archive";
    draft.spam_mailbox = "Junk";
    // The draft is turned into an account with the settings of the provider registered as
    // "custom".
    return std::move(draft).into_account(*provider::by_id("custom"));
}

std::vector<SingleFileMessage> single_file_messages() {
    auto file = [](const std::string& name, const std::string& headers, const std::string& bytes) {
        std::string encoded = base64_encode(bytes);
        std::string body;
        // Splits the base64 text into 76-character lines ending in CRLF; the 687-byte file encodes
        // to 916 characters, giving 12 full lines of 76 and a last line of 4.
        for (std::size_t i = 0; i < encoded.size(); i += 76) body += encoded.substr(i, 76) + "\r\n";
        return SingleFileMessage{name,
                                 "From: Scanner <scanner@example.org>\r\nTo: test@localhost\r\nSubject: " + name +
                                     "\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n" + headers +
                                     "Content-Transfer-Encoding: base64\r\n\r\n" + body,
                                 bytes.size(), false};
    };
    // Since 29 is odd, each run of 256 positions takes every byte value once, so the 687-byte file
    // contains zero bytes and bytes above 127.
    auto bytes = [](std::size_t length) {
        std::string out(length, '\0');
        for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>((i * 29 + 7) % 256);
        return out;
    };
    std::vector<SingleFileMessage> out{
        file("scan.jpg", "Content-Type: image/jpeg; name=\"scan.jpg\"\r\n", bytes(687)),
        file("test.csv",
             "Content-Type: text/plain; name=\"test.csv\"\r\nContent-Disposition: attachment; filename=\"test.csv\"\r\n",
             "a,b\r\n1,2\r\n"),
        file("data.bin", "Content-Type: application/octet-stream; name=\"data.bin\"\r\n", bytes(67)),
    };
    // "café = crème" and its line end: 16 bytes from 26.
    out.push_back({"notes.txt",
                   "From: Script <script@example.org>\r\nTo: test@localhost\r\nSubject: notes\r\n"
                   "Date: Mon, 1 Jun 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: text/plain; charset=utf-8; name=\"notes.txt\"\r\nContent-Disposition: attachment\r\n"
                   "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9 =3D cr=C3=A8me\r\n",
                   16, true});
    return out;
}

void expect_single_file(const SingleFileMessage& single, const MailSummary& opened,
                        const std::function<AttachmentData(const std::string&)>& download) {
    SCOPED_TRACE(single.filename);
    // ASSERT_EQ returns from this function on a mismatch, so the index below is reached only with
    // exactly one attachment.
    ASSERT_EQ(opened.attachments.size(), 1u);
    const Attachment& listed = opened.attachments[0].attachment;
    EXPECT_EQ(listed.filename, single.filename);
    // The listed size of a base64 file may be one byte off, so it is checked within 1.0; the
    // downloaded bytes must match the size exactly in both cases.
    if (single.exact)
        EXPECT_EQ(listed.size_bytes, static_cast<std::int64_t>(single.size));
    else
        EXPECT_NEAR(static_cast<double>(listed.size_bytes), static_cast<double>(single.size), 1.0);
    EXPECT_EQ(download(listed.id).data.size(), single.size);
}

std::string message_with_huge_header(std::size_t index) {
    std::string references;
    while (references.size() < 1'200'000) references += " <ref-" + std::to_string(references.size()) + "@example.com>";
    std::string message = make_test_message(index);
    // Inserting before the MIME-Version line places References among the other header lines built
    // by make_test_message.
    message.insert(message.find("MIME-Version"), "References:" + references + "\r\n");
    return message;
}

std::string utf8_attachment_name(std::size_t n) { return "\xC3\x9C" "berweisung " + std::to_string(n) + ".txt"; }

std::string message_with_utf8_attachments(std::size_t index, std::size_t attachments) {
    std::string message = make_test_message(index);
    // Everything from the original Content-Type line on is replaced, keeping From through
    // MIME-Version, by a multipart/mixed body with boundary "u8"; zero attachments leaves only the
    // text part.
    const std::size_t type = message.find("Content-Type: text/plain");
    message = message.substr(0, type) + "Content-Type: multipart/mixed; boundary=\"u8\"\r\n\r\n--u8\r\n" +
              "Content-Type: text/plain; charset=utf-8\r\n\r\nSee the attached files.\r\n";
    for (std::size_t n = 1; n <= attachments; ++n) {
        const std::string name = utf8_attachment_name(n);
        message += "--u8\r\nContent-Type: text/plain; charset=utf-8; name=\"" + name +
                   "\"\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n\r\nfile " +
                   std::to_string(n) + "\r\n";
    }
    return message + "--u8--\r\n";
}

imap::ImapConnectOptions dovecot_connect_options() {
    imap::ImapConnectOptions options;
    options.tls.trust_anchors_pem = read_file(test_certificates().ca_cert);
    return options;
}

// Members initialise in declaration order (server_, dir_, store_, account_, service_), so dir_
// exists before store_ opens its database in it and server_ exists before account_ reads its
// ports; reordering the header's fields would break this.
SyncFixture::SyncFixture(DovecotOptions options)
    : server_(std::move(options)),
      store_(Store::open(dir_.path() / "pelso.db")),
      account_(dovecot_account(server_)),
      service_(store_) {
    // The account, password and connect options are all in place before any test body opens a
    // session.
    store_.save_account(account_);
    service_.credentials().set_password(account_, server_.password());
    service_.set_imap_options(dovecot_connect_options());
}

void SyncFixture::load(const std::string& mailbox, std::size_t count, std::size_t first_index) {
    // INBOX is never created; any other mailbox is created when no cur folder exists under the
    // server's Maildir root for that name.
    if (mailbox != "INBOX" && !std::filesystem::exists(server_.maildir() / mailbox / "cur"))
        server_.create_mailbox(mailbox);
    server_.load_messages(mailbox, count, first_index);
}

mail::SyncResult SyncFixture::sync(bool rebuild, std::uint32_t batch_size) {
    // Cleared first so reports_ holds only this sync's progress, including when it fails.
    reports_.clear();
    return run(sync_on_new_session(service_, account_, rebuild, batch_size, &reports_, &on_report_));
}

std::string SyncFixture::sync_error(bool rebuild) {
    reports_.clear();
    return run_error(sync_on_new_session(service_, account_, rebuild, 50, &reports_, &on_report_));
}

std::vector<MailSummary> SyncFixture::inbox_headers(std::uint32_t limit) {
    return run(headers_on_new_session(service_, account_, limit));
}

std::string SyncFixture::inbox_headers_error(std::uint32_t limit) {
    return run_error(headers_on_new_session(service_, account_, limit));
}

std::int64_t SyncFixture::count(const std::string& sql) {
    // A query that yields no value gives -1, so tests can tell it apart from a count of zero.
    return store_pool(store_).acquire()->query_int64(sql).value_or(-1);
}

std::optional<std::string> SyncFixture::text(const std::string& sql) {
    return store_pool(store_).acquire()->query_text(sql);
}

}  // namespace pelso::test
