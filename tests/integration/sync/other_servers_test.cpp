// The account's mail on Cyrus IMAP and Courier-IMAP, started on 127.0.0.1 for each test: what these
// servers do that Dovecot never shows (mailboxes an account lacks, sections sent as quoted strings, a
// structure that disagrees with the message's own headers).
#include "pelso/mail/imap/client.hpp"
#include "pelso/provider/provider.hpp"
#include "pelso/support/base64.hpp"
#include "support/async_run.hpp"
#include "support/imap_peer_server.hpp"
#include "support/loopback_server.hpp"
#include "support/smtp_sink.hpp"
#include "support/test_ca.hpp"
#include "sync_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>

using namespace pelso;
using pelso::test::ImapPeerKind;
using pelso::test::ImapPeerOptions;
using pelso::test::ImapPeerServer;
using pelso::test::run;
using pelso::test::run_error;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// An account on one of the other servers, its store in a fresh directory, and the service between them.
struct PeerAccount {
    explicit PeerAccount(ImapPeerKind kind, ImapPeerOptions options = {})
        : server(kind, options), store(Store::open(dir.path() / "pelso.db")), service(store) {
        AccountDraft draft;
        draft.email = "test@localhost";
        draft.username = server.user();
        draft.imap_host = server.host();
        draft.imap_port = server.imaps_port();
        draft.imap_security = Security::Tls;
        draft.archive_mailbox = "Archive";
        draft.spam_mailbox = "Junk";
        account = std::move(draft).into_account(*provider::by_id("custom"));
        store.save_account(account);
        service.credentials().set_password(account, server.password());
        service.set_imap_options(test::dovecot_connect_options());
    }

    static asio::awaitable<mail::SyncResult> sync_on_new_session(mail::MailService service, Account account,
                                                                 bool rebuild) {
        auto client = co_await imap::ImapClient::connect(account, service.imap_options());
        co_return co_await service.sync_mailboxes_with_progress_on_client(client, account, imap::mailbox_plans(account),
                                                                          rebuild, 50, {});
    }
    std::string sync_error(bool rebuild = false) { return run_error(sync_on_new_session(service, account, rebuild)); }
    std::set<std::uint32_t> uids(const std::string& mailbox) { return store.mailbox_uids(account.id, mailbox); }
    MailSummary open(std::uint32_t uid) { return run(service.fetch_message(account, "INBOX", uid)); }

    ImapPeerServer server;
    test::TempDir dir{"pelso-peer-it"};
    Store store;
    Account account;
    mail::MailService service;
};

#define SKIP_WITHOUT(kind)                                                                          \
    if (auto reason = ImapPeerServer::unavailable_reason(kind); !reason.empty()) GTEST_SKIP() << reason

// A standard mailbox the account does not have is skipped, both by a sync and by the rebuild the desktop
// runs when an account is added: Courier keeps its folders under "INBOX.", and a Cyrus account may have
// INBOX alone. Each answers a SELECT of "Sent" with its own wording of NO.
TEST(OtherServers, AMissingStandardMailboxIsSkippedBySyncAndRebuild) {
    struct Case {
        const char* name;
        ImapPeerKind kind;
        ImapPeerOptions options;
    };
    for (const auto& c : {Case{"Courier", ImapPeerKind::Courier, {}},
                          Case{"Cyrus with INBOX alone", ImapPeerKind::Cyrus, {.inbox_only = true}}}) {
        SKIP_WITHOUT(c.kind);
        SCOPED_TRACE(c.name);
        PeerAccount a(c.kind, c.options);
        const auto loaded = a.server.load_messages("INBOX", 3);
        for (bool rebuild : {true, false, true}) {
            EXPECT_EQ(a.sync_error(rebuild), "") << "rebuild " << rebuild;
            EXPECT_EQ(a.uids("INBOX"), std::set<std::uint32_t>(loaded.begin(), loaded.end()));
        }
        EXPECT_TRUE(a.uids("Sent").empty());
    }
}

// Cyrus sends an empty section as "" rather than {0}: the message shows, its attachments are listed, and a
// 0-byte attachment downloads.
TEST(OtherServers, CyrusEmptySectionsSentAsQuotedStrings) {
    SKIP_WITHOUT(ImapPeerKind::Cyrus);
    PeerAccount a(ImapPeerKind::Cyrus);
    const auto uid = a.server.append_message(
        "INBOX", crlf("From: Ann <ann@example.org>\nTo: test@localhost\nSubject: Empty parts\n"
                      "Date: Mon, 1 Jun 2026 10:00:00 +0000\nMIME-Version: 1.0\n"
                      "Content-Type: multipart/mixed; boundary=\"e\"\n\n"
                      "--e\nContent-Type: text/plain; charset=utf-8\n\nThe file is empty.\n"
                      "--e\n\n"
                      "--e\nContent-Type: application/octet-stream; name=\"empty.bin\"\n"
                      "Content-Disposition: attachment; filename=\"empty.bin\"\n\n"
                      "--e--\n"));
    // Cyrus's own answer, so the test shows the form it is about.
    auto session = a.server.session();
    session->run("EXAMINE INBOX");
    const auto raw = session->run("UID FETCH " + std::to_string(uid) + " (BODY.PEEK[3])");
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_THAT(raw[0], HasSubstr("BODY[3] \"\""));

    ASSERT_EQ(a.sync_error(), "");
    const MailSummary m = a.open(uid);
    EXPECT_THAT(m.body_text, HasSubstr("The file is empty."));
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].attachment.filename, "empty.bin");
    const AttachmentData file = run(a.service.fetch_attachment(a.account, "INBOX", uid, m.attachments[0].attachment.id));
    EXPECT_TRUE(file.data.empty());
    EXPECT_EQ(file.attachment.filename, "empty.bin");
}

// Where the server's structure and the message's own headers disagree, the text the server serves is
// shown: Courier reads a message without MIME-Version as text/plain whatever its Content-Type, Cyrus
// reads "Content-Type: text" and "Content-Type: <html>" as text/plain, and describes a multipart without
// MIME-Version as one with a single empty part (the text is the message's TEXT).
TEST(OtherServers, TextIsShownWhereTheStructureAndTheOwnHeadersDisagree) {
    struct Case {
        ImapPeerKind kind;
        const char* content_type;
        bool mime_version;
    };
    const std::vector<Case> cases{
        {ImapPeerKind::Courier, "multipart/mixed; boundary=\"nowhere\"", false},
        {ImapPeerKind::Courier, "multipart/alternative", false},
        {ImapPeerKind::Cyrus, "text", true},
        {ImapPeerKind::Cyrus, "<html>", true},
        {ImapPeerKind::Cyrus, "multipart/mixed; boundary=\"nowhere\"", false},
    };
    for (auto kind : {ImapPeerKind::Courier, ImapPeerKind::Cyrus}) {
        SKIP_WITHOUT(kind);
        PeerAccount a(kind);
        std::vector<std::pair<std::uint32_t, std::string>> added;
        for (const auto& c : cases) {
            if (c.kind != kind) continue;
            const std::string body = std::string("Words under ") + c.content_type + ".";
            added.emplace_back(
                a.server.append_message(
                    "INBOX", crlf(std::string("From: Bob <bob@example.org>\nTo: test@localhost\nSubject: Disagreeing\n"
                                              "Date: Mon, 1 Jun 2026 10:00:00 +0000\n") +
                                  (c.mime_version ? "MIME-Version: 1.0\n" : "") + "Content-Type: " + c.content_type +
                                  "\n\n" + body + "\n")),
                body);
        }
        ASSERT_EQ(a.sync_error(), "");
        for (const auto& [uid, body] : added) {
            SCOPED_TRACE(body);
            MailSummary m;
            ASSERT_NO_THROW(m = a.open(uid));
            EXPECT_THAT(m.body_text, HasSubstr(body));
            EXPECT_EQ(m.content_state, "complete");
        }
    }
}

// The Message-ID of every message of a server mailbox, in UID order, from the server's own ENVELOPE (the
// first "<" of an envelope whose addresses are lists and whose In-Reply-To is NIL).
std::vector<std::string> server_ids(const ImapPeerServer& server, const std::string& mailbox) {
    auto session = server.session();
    session->run("EXAMINE " + mailbox);
    std::vector<std::string> ids;
    for (const auto& line : session->run("UID FETCH 1:* (ENVELOPE)")) {
        const auto open = line.find('<');
        if (open == std::string::npos) continue;
        ids.push_back(line.substr(open + 1, line.find('>', open) - open - 1));
    }
    return ids;
}

// The local mailbox keys holding a message of that Message-ID.
std::vector<std::string> keys_of(PeerAccount& a, const std::string& message_id) {
    std::vector<std::string> out;
    for (const auto* key : {"INBOX", "Sent", "Drafts", "Trash", "Sent::INBOX.Sent", "Drafts::INBOX.Drafts",
                            "Trash::INBOX.Trash"})
        for (auto uid : a.uids(key))
            if (auto row = a.store.message(stable_message_id(a.account.id, key, uid));
                row && row->message_id == "<" + message_id + ">")
                out.push_back(key);
    return out;
}

// Courier keeps Sent, Drafts and Trash inside its personal namespace, without special-use flags: a sync
// reads them as the standard families, a trash move lands in INBOX.Trash with its row keyed as the next
// sync keys it, and a sent message's copy is filed in INBOX.Sent.
TEST(OtherServers, CourierStandardFoldersAreSyncedMovedIntoAndGetTheSentCopy) {
    SKIP_WITHOUT(ImapPeerKind::Courier);
    PeerAccount a(ImapPeerKind::Courier);
    a.server.load_messages("INBOX", 2);
    a.server.load_messages("INBOX.Sent", 1, 100);
    a.server.load_messages("INBOX.Drafts", 1, 200);
    a.server.load_messages("INBOX.Trash", 1, 300);
    ASSERT_EQ(a.sync_error(), "");
    EXPECT_THAT(keys_of(a, "test-100@pelso.test"), ElementsAre("Sent::INBOX.Sent"));
    EXPECT_THAT(keys_of(a, "test-200@pelso.test"), ElementsAre("Drafts::INBOX.Drafts"));
    EXPECT_THAT(keys_of(a, "test-300@pelso.test"), ElementsAre("Trash::INBOX.Trash"));
    EXPECT_THAT(keys_of(a, "test-0@pelso.test"), ElementsAre("INBOX"));

    // The move as the programs run it: the server first, then the store under the destination's key.
    const auto moved = run(a.service.apply_action(a.account, "INBOX", 1, imap::MailboxAction::Trash));
    EXPECT_EQ(moved.destination_mailbox, "Trash::INBOX.Trash");
    a.store.move_message(a.account.id, "INBOX", 1, moved.destination_mailbox, moved.destination_uid);
    EXPECT_THAT(server_ids(a.server, "INBOX.Trash"), ElementsAre("test-300@pelso.test", "test-0@pelso.test"));
    EXPECT_THAT(server_ids(a.server, "INBOX"), ElementsAre("test-1@pelso.test"));
    EXPECT_THAT(keys_of(a, "test-0@pelso.test"), ElementsAre("Trash::INBOX.Trash"));
    const auto trash = a.uids("Trash::INBOX.Trash");
    ASSERT_EQ(a.sync_error(), "");
    EXPECT_EQ(a.uids("Trash::INBOX.Trash"), trash);  // the moved row is the one sync finds, not a second
    EXPECT_THAT(keys_of(a, "test-0@pelso.test"), ElementsAre("Trash::INBOX.Trash"));

    test::SmtpSink sink;
    a.account.smtp_host = sink.host();
    a.account.smtp_port = sink.starttls_port();
    a.account.smtp_security = Security::StartTls;
    a.store.save_account(a.account);
    mail::SmtpOptions smtp;
    smtp.tls.trust_anchors_pem = test::read_file(test::test_certificates().ca_cert);
    a.service.set_smtp_options(smtp);
    mime::ComposeMessage message;
    message.account_id = a.account.id;
    message.to = {"friend@example.com"};
    message.subject = "Filed in INBOX.Sent";
    message.body_text = "Hello.\n";
    const auto receipt = run(a.service.deliver(a.account, message));
    EXPECT_FALSE(receipt.sent_copy_failure) << receipt.sent_copy_failure->full_message();
    const auto received = sink.received();
    ASSERT_EQ(received.size(), 1u);
    // The header as written ("Message-Id" or "Message-ID"); its value is what the server must hold.
    std::string lowered = received[0].raw;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto header = lowered.find("\nmessage-id:");
    ASSERT_NE(header, std::string::npos);
    const auto open = received[0].raw.find('<', header);
    const std::string sent_id = received[0].raw.substr(open + 1, received[0].raw.find('>', open) - open - 1);
    EXPECT_THAT(server_ids(a.server, "INBOX.Sent"), ElementsAre("test-100@pelso.test", sent_id));
    EXPECT_THAT(server_ids(a.server, "INBOX"), ElementsAre("test-1@pelso.test"));
}

// A server that marks no mailbox as spam, where people keep it in Junk (Courier's INBOX.Junk; a Cyrus
// folder made without a flag), with the spam setting of the "Other IMAP / SMTP" preset: a sync brings the
// mail in Junk in, and Mark as Spam moves into it.
TEST(OtherServers, SpamWithoutAFlagIsTheUsualJunk) {
    struct Case {
        const char* name;
        ImapPeerKind kind;
        ImapPeerOptions options;
    };
    for (const auto& c : {Case{"Courier", ImapPeerKind::Courier, {}},
                          Case{"Cyrus without special-use flags", ImapPeerKind::Cyrus, {.inbox_only = true}}}) {
        SKIP_WITHOUT(c.kind);
        SCOPED_TRACE(c.name);
        PeerAccount a(c.kind, c.options);
        a.account.spam_mailbox = provider::by_id("custom")->spam_mailbox;
        ASSERT_EQ(a.account.spam_mailbox, "Spam");
        a.store.save_account(a.account);
        const std::string junk = a.server.folder("Junk");
        a.server.session()->run("CREATE \"" + junk + "\"");
        a.server.load_messages("INBOX", 2);
        a.server.load_messages(junk, 1, 500);
        ASSERT_EQ(a.sync_error(), "");
        const std::string key = "Spam::" + junk;
        ASSERT_EQ(a.uids(key).size(), 1u);
        EXPECT_EQ(a.store.message(stable_message_id(a.account.id, key, *a.uids(key).begin()))->message_id,
                  "<test-500@pelso.test>");

        const auto moved = run(a.service.apply_action(a.account, "INBOX", 1, imap::MailboxAction::Spam));
        EXPECT_EQ(moved.destination_mailbox, key);
        EXPECT_THAT(server_ids(a.server, junk), ElementsAre("test-500@pelso.test", "test-0@pelso.test"));
        EXPECT_THAT(server_ids(a.server, "INBOX"), ElementsAre("test-1@pelso.test"));
    }
}

// Each file is listed with its own size, as saving it gives it, on servers with and without BINARY
// (Courier has none): a base64 file's worked out to within a byte, a quoted-printable one's exactly.
TEST(OtherServers, AttachmentsAreListedWithTheirOwnSizes) {
    std::string pdf(544, '\0');
    for (std::size_t i = 0; i < pdf.size(); ++i) pdf[i] = static_cast<char>((i * 31) % 256);
    std::string encoded = base64_encode(pdf);
    std::string lines;
    for (std::size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
    const std::string raw =
        crlf("From: Ann <ann@example.org>\nTo: test@localhost\nSubject: Two files\n"
             "Date: Mon, 1 Jun 2026 10:00:00 +0000\nMIME-Version: 1.0\n"
             "Content-Type: multipart/mixed; boundary=\"f\"\n\n--f\nContent-Type: text/plain\n\nTwo files.\n"
             "--f\nContent-Type: application/pdf; name=\"small.pdf\"\nContent-Disposition: attachment\n"
             "Content-Transfer-Encoding: base64\n\n") +
        lines +
        crlf("--f\nContent-Type: text/plain; name=\"menu.txt\"\nContent-Disposition: attachment\n"
             "Content-Transfer-Encoding: quoted-printable\n\ncaf=C3=A9 =3D cr=C3=A8me\n--f--\n");
    for (auto kind : {ImapPeerKind::Courier, ImapPeerKind::Cyrus}) {
        SKIP_WITHOUT(kind);
        SCOPED_TRACE(kind == ImapPeerKind::Courier ? "Courier" : "Cyrus");
        PeerAccount a(kind);
        const auto uid = a.server.append_message("INBOX", raw);
        ASSERT_EQ(a.sync_error(), "");
        const MailSummary m = a.open(uid);
        ASSERT_EQ(m.attachments.size(), 2u);
        std::map<std::string, std::int64_t> listed;
        for (const auto& file : m.attachments) listed[file.attachment.filename] = file.attachment.size_bytes;
        EXPECT_NEAR(static_cast<double>(listed["small.pdf"]), 544.0, 1.0);
        EXPECT_EQ(listed["menu.txt"], 14);
        const AttachmentData saved = run(a.service.fetch_attachment(a.account, "INBOX", uid, m.attachments[0].attachment.id));
        EXPECT_EQ(saved.data.size(), 544u);

        // A message that is nothing but its file is listed the same way (its encoding's size before).
        for (const auto& single : test::single_file_messages()) {
            const auto only = a.server.append_message("INBOX", single.raw);
            ASSERT_EQ(a.sync_error(), "");
            test::expect_single_file(single, a.open(only), [&](const std::string& id) {
                return run(a.service.fetch_attachment(a.account, "INBOX", only, id));
            });
        }
    }
}

}  // namespace
