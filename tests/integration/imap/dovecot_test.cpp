// The IMAP client against a real Dovecot started for each test: sign-in over both transports, the TLS
// host check, special-use discovery, paging and batched fetch of a 1,200-message mailbox, APPEND, IDLE
// and the catalogued selection's UIDVALIDITY check.

#include "mail/imap/client_internal.hpp"
#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/imap/fetch.hpp"
#include "pelso/mail/imap/mailboxes.hpp"
#include "pelso/mail/imap/paging.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/mail/service.hpp"
#include "support/async_run.hpp"
#include "support/dovecot_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using namespace pelso;
using namespace pelso::imap;
using pelso::test::DovecotServer;
using pelso::test::run;
using pelso::test::run_error;

namespace {

// Reads the whole file in binary mode, so the PEM text comes back byte for byte.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Connect options whose trust anchors are the test server's CA certificate, read as PEM text from
// its file.
ImapConnectOptions trusting(const DovecotServer& dovecot) {
    ImapConnectOptions options;
    options.tls.trust_anchors_pem = read_file(dovecot.ca_cert_path());
    return options;
}

// Implicit TLS uses the imaps port and negotiates TLS before the IMAP greeting.
ImapServer implicit_tls(const DovecotServer& dovecot) {
    return ImapServer(dovecot.host(), dovecot.imaps_port(), Security::Tls);
}

// STARTTLS connects to the plain IMAP port and upgrades the connection after the greeting.
ImapServer starttls(const DovecotServer& dovecot) {
    return ImapServer(dovecot.host(), dovecot.imap_port(), Security::StartTls);
}

// Connects and authenticates in one coroutine. A refused connection or login throws out of the
// co_await, so callers catch both kinds of failure from the same awaitable.
asio::awaitable<ImapClient> signed_in(ImapServer server, ImapConnectOptions options, ImapLogin login,
                                      std::string secret) {
    auto client = co_await ImapClient::connect(std::move(server), std::move(options));
    co_await client.authenticate(std::move(login), std::move(secret));
    co_return client;
}

// Returns the raw lines of CAPABILITY as asked after sign-in, then logs out.
asio::awaitable<std::vector<std::string>> capabilities(ImapServer server, ImapConnectOptions options) {
    auto client = co_await signed_in(std::move(server), std::move(options), ImapLogin("test", false), "secret");
    auto lines = co_await client.command("CAPABILITY");
    co_await mail::logout_ignoring_outcome(client);
    co_return lines;
}

Account custom_account(const DovecotServer& dovecot) {
    Account a;
    a.id = Uuid::new_v4();
    a.email = "test@localhost";
    a.account_name = a.email;
    a.display_name = "Test";
    a.provider_id = "custom";
    a.auth = AccountAuth{AccountAuth::Password{"test"}};
    a.imap_host = dovecot.host();
    a.imap_port = dovecot.imaps_port();
    a.imap_security = Security::Tls;
    a.smtp_host = "127.0.0.1";
    a.smtp_port = 465;
    a.archive_mailbox = "Archive";
    a.spam_mailbox = "Spam";
    a.created_at = now_utc();
    return a;
}

}  // namespace

// UIDPLUS, IDLE and CONDSTORE must be announced on both transports; the APPEND, IDLE and
// modseq-delta tests below use these extensions.
TEST(DovecotSession, SignsInOverImplicitTlsAndStartTls) {
    DovecotServer dovecot;
    for (const ImapServer& server : {implicit_tls(dovecot), starttls(dovecot)}) {
        auto lines = run(capabilities(server, trusting(dovecot)));
        EXPECT_TRUE(supports_uidplus(lines));
        EXPECT_TRUE(supports_idle(lines));
        EXPECT_TRUE(supports_condstore(lines));
    }
}

// The outermost message is fixed text. The server's tagged NO reply is the second link of the
// chain, and the password appears nowhere in the full message.
TEST(DovecotSession, AWrongPasswordFailsWithTheTextsCallersMatch) {
    DovecotServer dovecot;
    try {
        run(signed_in(implicit_tls(dovecot), trusting(dovecot), ImapLogin("test", false), "not-the-password"));
        FAIL() << "sign-in should fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "IMAP authentication rejected");
        ASSERT_EQ(e.chain().size(), 2u);
        // D0001 is the tag the failed command carried.
        EXPECT_TRUE(e.chain()[1].starts_with("IMAP command failed: D0001 NO [AUTHENTICATIONFAILED]")) << e.chain()[1];
        EXPECT_EQ(e.full_message().find("not-the-password"), std::string::npos);
    }
}

// The server is configured with one OAuth token. The login built with true succeeds with that
// token, and fails with the ordinary password, giving the same prefix as a wrong password.
TEST(DovecotSession, XOAuth2SignsInWithTheToken) {
    pelso::test::DovecotOptions opts;
    opts.oauth_token = "tok-123";
    DovecotServer dovecot(opts);
    auto client_ok = run_error(signed_in(implicit_tls(dovecot), trusting(dovecot), ImapLogin("test", true), "tok-123"));
    EXPECT_EQ(client_ok, "");
    auto refused = run_error(signed_in(implicit_tls(dovecot), trusting(dovecot), ImapLogin("test", true), "secret"));
    EXPECT_TRUE(refused.starts_with("IMAP authentication rejected: IMAP command failed: D0001 NO")) << refused;
}

// The certificate is issued for another host. Connecting by IP address fails with an IP address
// mismatch on both transports, and connecting as localhost fails with a hostname mismatch, so both
// forms of host are checked during the handshake, before any sign-in.
TEST(DovecotSession, AWrongHostNameFailsTheTlsCheck) {
    pelso::test::DovecotOptions opts;
    opts.certificate = pelso::test::ServerCertificate::WrongHost;
    DovecotServer dovecot(opts);
    for (const ImapServer& server : {implicit_tls(dovecot), starttls(dovecot)}) {
        std::string error = run_error(ImapClient::connect(server, trusting(dovecot)));
        EXPECT_TRUE(error.starts_with("IMAP TLS handshake failed: ")) << error;
        EXPECT_NE(error.find("IP address mismatch"), std::string::npos) << error;
    }
    ImapServer by_name("localhost", dovecot.imaps_port(), Security::Tls);
    std::string error = run_error(ImapClient::connect(by_name, trusting(dovecot)));
    EXPECT_NE(error.find("hostname mismatch"), std::string::npos) << error;
}

// A nested mailbox is created first, and it produces no plan. The LIST lines pass the validator
// and then special-use resolution, and each plan is keyed by family, mailbox and remote name. The
// Spam plan resolves to the server's Junk folder, keyed Spam::Junk, while the account's Archive
// name matches the server's own.
TEST(DovecotMailboxes, MapToTheirFamiliesThroughSpecialUse) {
    DovecotServer dovecot;
    dovecot.create_mailbox("Projects/2024");
    // The coroutine lambda is called at once and takes server and options as parameters, so copies
    // live in its frame for the whole run.
    auto lines = run([](ImapServer server, ImapConnectOptions options) -> asio::awaitable<std::vector<std::string>> {
        auto client = co_await signed_in(std::move(server), std::move(options), ImapLogin("test", false), "secret");
        co_return co_await client.command("LIST \"\" \"*\"");
    }(implicit_tls(dovecot), trusting(dovecot)));
    EXPECT_NO_THROW(validate_list_response(lines));
    Account account = custom_account(dovecot);
    std::vector<std::string> keys;
    for (const auto& plan : resolve_special_mailboxes(mailbox_plans(account), lines))
        keys.push_back(plan.family + " " + plan.mailbox + "=" + plan.remote_name);
    EXPECT_EQ(keys, (std::vector<std::string>{"INBOX INBOX=INBOX", "Sent Sent=Sent", "Drafts Drafts=Drafts",
                                              "Archive Archive=Archive", "Spam Spam::Junk=Junk", "Trash Trash=Trash"}));
    // The Sent name is resolved from the same LIST lines.
    EXPECT_EQ(sent_mailbox(account, lines), "Sent");
}

namespace {

// Holds what page_and_fetch reads: the first SELECT's identity, the snapshot in page order, the
// batched fetch of every UID, and the CONDSTORE delta after one flag change.
struct PagedAndFetched {
    MailboxIdentity identity;
    std::vector<MailboxSnapshotItem> items;
    BatchedUidFetch fetched;
    std::vector<MailboxSnapshotItem> delta;
};

// The order of steps matters. Paging uses the first SELECT, and the membership check compares it
// with a second SELECT taken before any change. The flag change comes after that second SELECT, so
// the delta fetched since its highest_modseq can hold just the changed message.
asio::awaitable<PagedAndFetched> page_and_fetch(ImapServer server, ImapConnectOptions options, Account account,
                                                DovecotServer& dovecot) {
    auto client = co_await signed_in(std::move(server), std::move(options), ImapLogin("test", false), "secret");
    PagedAndFetched out;
    out.identity = parse_mailbox_identity(co_await client.command("SELECT \"INBOX\" (CONDSTORE)"));
    for (PageRange range : mailbox_snapshot_page_ranges(out.identity.exists)) {
        // No modseq: the whole range is fetched, not only changes.
        auto items = co_await fetch_mailbox_snapshot_range(client, range, std::nullopt);
        out.items.insert(out.items.end(), items.begin(), items.end());
    }
    std::vector<std::uint32_t> uids;
    for (const auto& item : out.items) uids.push_back(item.uid);
    // Sorted ascending; the test compares responses index by index with the UIDs returned by
    // load_messages.
    std::sort(uids.begin(), uids.end());
    // The fields come from catalogue_sync_fetch_fields. The test later finds a header literal and
    // a BODYSTRUCTURE line in each response. 256 * 1024 is the size limit handed to the batched
    // fetch.
    out.fetched = co_await fetch_uid_data_batched(client, uids, catalogue_sync_fetch_fields(account), 256 * 1024);

    // The second identity that the membership check compares against the first.
    MailboxIdentity again = parse_mailbox_identity(co_await client.command("SELECT \"INBOX\" (CONDSTORE)"));
    // Throws unless the two SELECTs prove the membership unchanged.
    co_await verify_mailbox_snapshot_membership(client, uids, out.identity, again);

    // One flag change after the identity was taken shows up in the CONDSTORE delta. The server announces
    // it on its own first (without a UID, which a delta page would refuse): NOOP takes that in.
    co_await async::run_blocking([&dovecot, last = uids.back()] {
        // Captures the highest UID by value; uids is sorted, so back() is the newest message.
        dovecot.add_flags("INBOX", std::to_string(last), {"\\Flagged"});
    });
    co_await client.command("NOOP");
    // Pages again from the second SELECT's count, asking only for changes after its
    // highest_modseq.
    for (PageRange range : mailbox_snapshot_page_ranges(again.exists)) {
        auto items = co_await fetch_mailbox_snapshot_range(client, range, again.highest_modseq);
        out.delta.insert(out.delta.end(), items.begin(), items.end());
    }
    co_await mail::logout_ignoring_outcome(client);
    co_return out;
}

}  // namespace

TEST(DovecotPaging, PagesAndFetchesA1200MessageMailbox) {
    DovecotServer dovecot;
    auto uids = dovecot.load_messages("INBOX", 1200);
    dovecot.add_flags("INBOX", "1:100", {"\\Seen"});
    dovecot.add_flags("INBOX", "50", {"\\Flagged"});
    auto out = run(page_and_fetch(implicit_tls(dovecot), trusting(dovecot), custom_account(dovecot), dovecot));

    EXPECT_EQ(out.identity.exists, 1200u);
    EXPECT_EQ(out.identity.uid_validity, dovecot.status("INBOX").uid_validity);
    ASSERT_EQ(out.items.size(), 1200u);
    // Newest first: the first page holds sequence numbers 701 to 1200.
    EXPECT_EQ(out.items.front().uid, uids[700]);
    // Pages come newest first and each runs in ascending order. After 701 to 1200, the last page
    // ends at sequence 200, which is uids[199].
    EXPECT_EQ(out.items.back().uid, uids[199]);
    // The flags were set before paging: 1:100 Seen gives 100 read messages, and UID set 50 Flagged
    // gives one flagged.
    auto read = std::count_if(out.items.begin(), out.items.end(), [](const auto& i) { return i.is_read; });
    auto flagged = std::count_if(out.items.begin(), out.items.end(), [](const auto& i) { return i.is_flagged; });
    EXPECT_EQ(read, 100);
    EXPECT_EQ(flagged, 1);

    // No error and no failures means every batch came back; responses holds one entry per UID in
    // fetch order.
    EXPECT_FALSE(out.fetched.error);
    EXPECT_TRUE(out.fetched.failures.empty());
    ASSERT_EQ(out.fetched.responses.size(), 1200u);
    for (std::size_t i = 0; i < out.fetched.responses.size(); ++i) {
        auto& [uid, response] = out.fetched.responses[i];
        ASSERT_EQ(uid, uids[i]);
        // Subjects count from 0 in load order, so response i carries "Test message i".
        auto header = response.take_header_literal_for(uid);
        ASSERT_TRUE(header) << uid;
        EXPECT_NE(header->data.find("Subject: Test message " + std::to_string(i) + "\r\n"), std::string::npos);
        EXPECT_EQ(header->data.find("Content-Type"), std::string::npos);
        ASSERT_FALSE(response.lines.empty());
        EXPECT_NE(response.lines.front().find("BODYSTRUCTURE"), std::string::npos);
    }
    // The delta holds only the newest UID, unread and now flagged.
    EXPECT_EQ(out.delta, (std::vector<MailboxSnapshotItem>{{uids.back(), false, true}}));
}

// Appends to Sent, then IDLEs on INBOX while another thread appends there. The loop waits for an
// invalidating line, and DONE ends the IDLE with the tagged reply.
TEST(DovecotSession, AppendsAndWakesFromIdle) {
    DovecotServer dovecot;
    auto result = run([](ImapServer server, ImapConnectOptions options,
                         DovecotServer& dovecot) -> asio::awaitable<std::string> {
        auto client = co_await signed_in(std::move(server), std::move(options), ImapLogin("test", false), "secret");
        co_await imap::append_inner(client, "Sent", pelso::test::make_test_message(1));
        co_await client.command("SELECT \"INBOX\"");
        // Written raw with the fixed tag I0001, so the reply after DONE can be found by that tag.
        // The first line read is the "+" continuation.
        co_await client.write_raw("I0001 IDLE\r\n");
        std::string continuation = co_await client.read_line();
        // Appends after 100 ms from another thread, while the coroutine is waiting in idle_wait.
        std::thread([&dovecot] {
            std::this_thread::sleep_for(100ms);
            dovecot.append_message("INBOX", pelso::test::make_test_message(2));
        }).detach();
        // stop stays false throughout, so the wait ends on a server line or when the 20 s timer
        // expires.
        async::WatchSender<bool> stop(false);
        auto rx = stop.subscribe();
        asio::steady_timer timer(co_await asio::this_coro::executor, 20s);
        std::string seen;
        for (;;) {
            IdleWaitEvent e = co_await client.idle_wait(rx, timer);
            // Any event other than a line is recorded as "no change" and ends the wait, which
            // makes the EXISTS check below fail.
            if (e.kind != IdleWaitEvent::Kind::Line) {
                seen = "no change";
                break;
            }
            // Lines that are no invalidation are skipped; the EXISTS for the new message ends the
            // loop.
            if (is_idle_invalidation(e.line)) {
                seen = e.line;
                break;
            }
        }
        co_await client.write_raw("DONE\r\n");
        std::string done;
        // Reads until the line tagged I0001 and drops any untagged lines before it.
        do done = co_await client.read_line();
        while (!done.starts_with("I0001"));
        // Builds the continuation's first character, a space, the invalidating line with its CRLF,
        // then the tagged reply: for example "+ * 1 EXISTS\r\nI0001 OK ...".
        co_return continuation.substr(0, 1) + " " + seen + done;
    }(implicit_tls(dovecot), trusting(dovecot), dovecot));
    EXPECT_EQ(result.substr(0, 2), "+ ");
    EXPECT_NE(result.find("* 1 EXISTS\r\nI0001 OK"), std::string::npos) << result;
    // The APPEND made before IDLE landed in Sent.
    EXPECT_EQ(dovecot.status("Sent").messages, 1u);
}

// The catalog state saved for INBOX holds the server's current UIDVALIDITY, so the first selection
// succeeds and sees the 3 UIDs. After the server changes UIDVALIDITY, the same selection throws
// with the message shown.
TEST(DovecotCatalog, SelectionDetectsAChangedUidValidity) {
    DovecotServer dovecot;
    dovecot.load_messages("INBOX", 3);
    pelso::test::TempDir dir;
    Store store = Store::open(dir / "pelso.db");
    Account account = custom_account(dovecot);
    store.save_account(account);
    mail::MailService service(store);
    service.set_imap_options(trusting(dovecot));
    service.credentials().set_password(account, dovecot.password());
    store.save_mailbox_catalog_state(account.id, "INBOX", "INBOX", dovecot.status("INBOX").uid_validity, 3, true);

    // Takes the service by reference and the account by value, moving the account into
    // select_catalogued_mailbox so that each run uses its own copy.
    auto select = [](const mail::MailService& service, Account account) -> asio::awaitable<std::string> {
        auto [client, state] = co_await service.select_catalogued_mailbox(std::move(account), "INBOX", "opening");
        auto lines = co_await client.command("UID SEARCH ALL");
        co_await mail::logout_ignoring_outcome(client);
        // The UID count is returned as text, so the success case compares with "3" while the
        // failure compares its error string.
        co_return std::to_string(parse_search_uids(lines).size());
    };
    EXPECT_EQ(run(select(service, account)), "3");
    dovecot.change_uid_validity("INBOX");
    EXPECT_EQ(run_error(select(service, account)),
              "mailbox identity changed; sync the account before opening this message");
}
