// The account's mail on Cyrus IMAP and Courier-IMAP, started on 127.0.0.1 for each test: what these
// servers do that Dovecot never shows (mailboxes an account lacks, sections sent as quoted strings, a
// structure that disagrees with the message's own headers).
#include "pelso/mail/imap/client.hpp"
#include "support/async_run.hpp"
#include "support/imap_peer_server.hpp"
#include "sync_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso;
using pelso::test::ImapPeerKind;
using pelso::test::ImapPeerOptions;
using pelso::test::ImapPeerServer;
using pelso::test::run;
using pelso::test::run_error;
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

}  // namespace
