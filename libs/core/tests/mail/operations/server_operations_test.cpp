// Unsubscribing and the sender clean-up against a real Dovecot, the SMTP sink and a local HTTPS server
// (reached through the one-click seam, since the programs refuse loopback targets); the merge of remote
// search results on its own.

#include "pelso/mail/operations/server_operations.hpp"

#include "storage/store_internal.hpp"
#include "support/async_run.hpp"
#include "support/https_stub_server.hpp"
#include "support/smtp_sink.hpp"
#include "sync_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace pelso::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the awaitable to completion and returns the message of any Error thrown out of it, so tests
// can compare refusal texts directly; an empty string means the work finished without throwing,
// and exceptions of other types pass through.
template <class T>
std::string outer_error(asio::awaitable<T> work) {
    try {
        run(std::move(work));
    } catch (const Error& e) {
        return e.message();
    }
    return "";
}

// Shared state for the server tests: `locks` is the one lock table handed to every unsubscribe and
// sender clean-up, `opened` records each URL given to the web-page callback, and `fetches` counts
// trips back to the server, so tests can tell whether the stored row was enough.
class ServerOperations : public SyncFixture {
protected:
    mail::AccountOperationLocks locks;
    std::vector<std::string> opened;
    int fetches = 0;

    // Creates the mailbox only when its maildir has no cur directory, so calling it for a mailbox
    // that already exists does nothing.
    void ensure_mailbox(const std::string& name) {
        if (!std::filesystem::exists(server_.maildir() / name / "cur")) server_.create_mailbox(name);
    }
    // Runs raw SQL on a pooled connection without statement caching, used to put rows into states
    // the store API does not write.
    void exec(const std::string& sql) { store_pool(store_).acquire()->prepare_uncached(sql).run(); }
    // Synced messages are addressed by mailbox and uid; the first message appended to a mailbox is
    // uid 1.
    std::string id(const std::string& mailbox, std::uint32_t uid) { return stable_message_id(account_.id, mailbox, uid); }
    // Overwrites the stored unsubscribe method and URL of one message, replacing what sync parsed
    // from its headers.
    void set_unsubscribe(const std::string& message, const std::string& kind, const std::string& url) {
        auto lease = store_pool(store_).acquire();
        lease->prepare_uncached("UPDATE messages SET unsubscribe_kind = ?, unsubscribe_url = ? WHERE id = ?")
            .bind_all(kind, url, message)
            .run();
    }
    // The web-page callback only records the URL; the fetch callback looks up the stored row for
    // its mailbox and uid and downloads that message through the service, counting each call.
    asio::awaitable<mail::UnsubscribeResult> unsubscribe(std::string message) {
        mail::OpenWebPage open = [this](const std::string& url) { opened.push_back(url); };
        mail::FetchStoredMessage fetch = [this](std::string message_id) -> asio::awaitable<MailSummary> {
            ++fetches;
            // The row is dereferenced unchecked, so the message must already be stored.
            const MailSummary row = *store_.message(message_id);
            co_return co_await service_.fetch_message(account_, row.mailbox, static_cast<std::uint32_t>(row.uid));
        };
        return mail::unsubscribe_message(locks, service_, std::move(message), std::move(open), std::move(fetch));
    }
    // Sends through the sink over STARTTLS and reuses the TLS options that reach the test IMAP
    // server, so sent unsubscribe mail lands in the sink.
    void use_sink(const SmtpSink& sink) {
        account_.email = "test@localhost.localdomain";
        account_.smtp_host = sink.host();
        account_.smtp_port = sink.starttls_port();
        account_.smtp_security = Security::StartTls;
        store_.save_account(account_);
        mail::SmtpOptions smtp;
        smtp.tls = dovecot_connect_options().tls;
        service_.set_smtp_options(smtp);
    }
};

// Builds a plain-text message with CRLF line endings whose subject also forms the Message-ID;
// extra_headers must end in CRLF when not empty.
std::string list_message(const std::string& from, const std::string& extra_headers, const std::string& subject) {
    return "From: " + from + "\r\nTo: test@localhost\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
           "@example.com>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n" + extra_headers +
           "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nnews\r\n";
}

TEST_F(ServerOperations, WebPageIsOpenedWithTheSendersCleanUpTarget) {
    // The display name carries a control character and a double space, and the address is mixed
    // case; the expected JSON shows "The News" and a lower-cased address.
    server_.append_message("INBOX", list_message("\"The \x01News\"  <News@Example.com>", "", "web"));
    sync();
    set_unsubscribe(id("INBOX", 1), "web", "https://example.com/unsubscribe?u=1");
    mail::UnsubscribeResult result = run(unsubscribe(id("INBOX", 1)));
    EXPECT_EQ(result.kind, mail::UnsubscribeResult::Kind::OpenedWeb);
    EXPECT_THAT(opened, ElementsAre("https://example.com/unsubscribe?u=1"));
    // A stored web method is used as is, so the server is never asked for the message.
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(mail::to_json(result).dump(),
              "{\"kind\":\"opened_web\",\"cleanupTarget\":{\"accountId\":\"" + account_.id.to_string() +
                  "\",\"senderName\":\"The News\",\"senderAddress\":\"news@example.com\"}}");
}

TEST_F(ServerOperations, AStoredRowWithoutAMethodIsFetchedOnceAndTheFreshCopyUsed) {
    server_.append_message("INBOX", list_message("news@example.com", "List-Unsubscribe: <https://example.com/off>\r\n",
                                                 "refetch"));
    sync();
    // Nulling both columns on every row leaves the message with no stored method, so the operation
    // must fetch it and read List-Unsubscribe from the fresh copy.
    set_unsubscribe(id("INBOX", 1), "", "");
    exec("UPDATE messages SET unsubscribe_kind = NULL, unsubscribe_url = NULL");
    mail::UnsubscribeResult result = run(unsubscribe(id("INBOX", 1)));
    EXPECT_EQ(fetches, 1);
    EXPECT_THAT(opened, ElementsAre("https://example.com/off"));
    ASSERT_TRUE(result.cleanup_target);
    EXPECT_EQ(result.cleanup_target->sender_address, "news@example.com");
    // The From header has only an address, so no sender name is reported.
    EXPECT_FALSE(result.cleanup_target->sender_name);
    // Nothing is written back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE unsubscribe_kind IS NULL"), 1);
}

TEST_F(ServerOperations, MailtoSendsFromTheAccountAndABadOneIsRefusedAfterOneFetch) {
    SmtpSink sink;
    use_sink(sink);
    server_.append_message("INBOX", list_message("news@example.com", "", "mailto"));
    server_.append_message("INBOX", list_message("news@example.com", "", "bad"));
    sync();
    // The percent-encoded subject parameter arrives decoded in the sent mail.
    set_unsubscribe(id("INBOX", 1), "mailto", "mailto:leave@example.com?subject=unsubscribe%20me");
    mail::UnsubscribeResult result = run(unsubscribe(id("INBOX", 1)));
    EXPECT_EQ(result.kind, mail::UnsubscribeResult::Kind::Completed);
    ASSERT_EQ(sink.received().size(), 1u);
    EXPECT_EQ(sink.received()[0].envelope.rcpt_tos, std::vector<std::string>{"leave@example.com"});
    EXPECT_EQ(sink.received()[0].envelope.mail_from, "test@localhost.localdomain");
    EXPECT_THAT(sink.received()[0].raw, HasSubstr("Subject: unsubscribe me"));

    // A 999-character subject makes this mailto unusable; after one fetch the operation finds no
    // other method, refuses, and sends nothing.
    set_unsubscribe(id("INBOX", 2), "mailto", "mailto:leave@example.com?subject=" + std::string(999, 'x'));
    EXPECT_EQ(outer_error(unsubscribe(id("INBOX", 2))), "This message does not provide an unsubscribe action");
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(sink.received().size(), 1u);
}

TEST_F(ServerOperations, OneClickPostsOnceAndAFailureIsNeverRetried) {
    HttpsStubServer stub;
    mail::UnsubscribeNetworkOptions seam;
    // Every address counts as public, letting the loopback stub through, and the stub's CA is
    // trusted for its certificate.
    seam.is_public = [](const IpAddress&) { return true; };
    seam.extra_trusted_roots_pem = stub.ca_pem();
    service_.set_unsubscribe_network_options(seam);
    server_.append_message("INBOX", list_message("news@example.com", "", "click"));
    sync();
    set_unsubscribe(id("INBOX", 1), "one_click", stub.url("/unsubscribe/42"));

    // Each call consumes one queued reply; a default StubReply is taken as success.
    stub.push_reply(StubReply{});
    EXPECT_EQ(run(unsubscribe(id("INBOX", 1))).kind, mail::UnsubscribeResult::Kind::Completed);
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].method, "POST");
    EXPECT_EQ(stub.requests()[0].target, "/unsubscribe/42");
    EXPECT_EQ(stub.requests()[0].body, "List-Unsubscribe=One-Click");

    StubReply refused;
    refused.status = 500;
    refused.reason = "Internal Server Error";
    stub.push_reply(refused);
    // The 500 status and reason become the error text, and exactly two requests in total show the
    // failed POST was sent once, not retried.
    EXPECT_EQ(outer_error(unsubscribe(id("INBOX", 1))), "unsubscribe service returned 500 Internal Server Error");
    EXPECT_EQ(stub.requests().size(), 2u);
    EXPECT_EQ(fetches, 0);
}

// Five messages: n1 and n2 match despite a display name and different case, "othernews" does not,
// n3 in Archive matches, and the copy in Sent is excluded; so three move to Trash and INBOX keeps
// only uid 2.
TEST_F(ServerOperations, SenderCleanUpMovesExactlyTheSendersReceivedMailToTrash) {
    ensure_mailbox("Archive");
    ensure_mailbox("Trash");
    ensure_mailbox("Sent");
    server_.append_message("INBOX", list_message("News <news@example.com>", "", "n1"));
    server_.append_message("INBOX", list_message("othernews@example.com", "", "other"));
    server_.append_message("INBOX", list_message("NEWS@example.com", "", "n2"));
    server_.append_message("Archive", list_message("news@example.com", "", "n3"));
    server_.append_message("Sent", list_message("news@example.com", "", "sent"));
    sync();

    // An address with a newline is refused before anything is searched or moved.
    EXPECT_EQ(outer_error(mail::trash_messages_from_sender(locks, service_, account_.id, "bad\naddress")),
              "sender address is invalid");
    // Surrounding spaces are trimmed before matching.
    mail::SenderCleanupCounts counts =
        run(mail::trash_messages_from_sender(locks, service_, account_.id, "  news@example.com "));
    EXPECT_EQ(mail::to_json(counts).dump(), "{\"matched\":3,\"moved\":3,\"failed\":0}");
    EXPECT_EQ(server_.status("Trash").messages, 3u);
    EXPECT_EQ(server_.status("INBOX").messages, 1u);
    EXPECT_EQ(server_.status("Archive").messages, 0u);
    EXPECT_EQ(server_.status("Sent").messages, 1u);
    EXPECT_EQ(uids("Trash").size(), 3u);
    EXPECT_EQ(uids("INBOX"), (std::set<std::uint32_t>{2}));

    // A second run matches nothing, so the messages already moved to Trash are not counted again.
    counts = run(mail::trash_messages_from_sender(locks, service_, account_.id, "news@example.com"));
    EXPECT_EQ(mail::to_json(counts).dump(), "{\"matched\":0,\"moved\":0,\"failed\":0}");
}

// Builds a search hit whose id is mailbox plus minute, received that many minutes after the
// Timestamp epoch.
MailSummary hit(std::string mailbox, int minute, bool read = false, bool flagged = false) {
    MailSummary m;
    m.id = mailbox + std::to_string(minute);
    m.mailbox = std::move(mailbox);
    m.received_at = Timestamp{} + std::chrono::minutes(minute);
    m.is_read = read;
    m.is_flagged = flagged;
    return m;
}

std::vector<std::string> ids(const std::vector<MailSummary>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

TEST(RemoteSearchMerge, FiltersSortsNewestFirstAndCuts) {
    std::vector<std::vector<MailSummary>> found = {
        {hit("INBOX", 1), hit("Trash", 9), hit("Archive", 5, true), hit("Spam::Junk", 8)},
        {hit("INBOX", 3, false, true), hit("Sent", 5)},
    };
    SearchQuery query;
    // With a default query Trash9 and the Spam::Junk row are dropped; the rest is ordered newest
    // first across both lists, with Archive5 ahead of Sent5 at the tied minute 5.
    EXPECT_THAT(ids(mail::merge_remote_search_results(found, query, 100)), ElementsAre("Archive5", "Sent5", "INBOX3", "INBOX1"));
    EXPECT_THAT(ids(mail::merge_remote_search_results(found, query, 2)), ElementsAre("Archive5", "Sent5"));
    EXPECT_TRUE(mail::merge_remote_search_results(found, query, 0).empty());
    // Naming Trash as the mailbox brings Trash9 back, and as the newest it leads.
    query.mailbox = "Trash";
    EXPECT_EQ(mail::merge_remote_search_results(found, query, 100).front().id, "Trash9");
    query = {};
    query.unread_only = true;
    query.flagged_only = true;
    // Unread and flagged together leave only INBOX3.
    EXPECT_THAT(ids(mail::merge_remote_search_results(found, query, 100)), ElementsAre("INBOX3"));
    query = {};
    query.unflagged_only = true;
    // Unflagged drops INBOX3 and keeps the remaining order.
    EXPECT_THAT(ids(mail::merge_remote_search_results(found, query, 100)), ElementsAre("Archive5", "Sent5", "INBOX1"));

    // No requested limit gives 100, 900 is capped at 500, and 0 stays 0.
    EXPECT_EQ(mail::remote_search_limit(std::nullopt), 100u);
    EXPECT_EQ(mail::remote_search_limit(900), 500u);
    EXPECT_EQ(mail::remote_search_limit(0), 0u);
}

}  // namespace
}  // namespace pelso::test
