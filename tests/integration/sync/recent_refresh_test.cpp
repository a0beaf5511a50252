// The recent refresh of the main mailboxes against a real Dovecot: the budget shared newest first, the
// records written with their snippets, local flag changes kept, and the refusals of a mailbox never
// synchronised or renumbered.

#include "sync_fixture.hpp"

#include "support/async_run.hpp"
#include "storage/store_internal.hpp"

#include <gmock/gmock.h>

using namespace pelso;
using namespace pelso::test;
using ::testing::ElementsAre;

namespace {

using Uids = std::set<std::uint32_t>;

class RecentRefresh : public SyncFixture {
protected:
    std::vector<MailSummary> refresh(std::uint32_t budget) {
        return run(service_.refresh_recent_main_mailboxes(account_, now_utc() - std::chrono::days(30), budget));
    }
    std::string refresh_error(std::uint32_t budget) {
        return run_error(service_.refresh_recent_main_mailboxes(account_, now_utc() - std::chrono::days(30), budget));
    }
};

TEST_F(RecentRefresh, TheBudgetIsSharedNewestFirstAndTheRecordsAreWritten) {
    load("INBOX", 5);
    load("Sent", 1, 200);
    load("Archive", 2, 100);
    sync();
    // A lost row comes back with its snippet; a stored row's snippet is replaced only by a complete record,
    // which a catalogue record is not.
    store_pool(store_).acquire()->exec("DELETE FROM messages WHERE mailbox = 'INBOX' AND uid = 5");
    store_pool(store_).acquire()->exec("UPDATE messages SET snippet = 'kept' WHERE mailbox = 'INBOX' AND uid = 4");

    auto refreshed = refresh(4);
    std::vector<std::string> got;
    for (const auto& m : refreshed) got.push_back(m.mailbox + ":" + std::to_string(m.uid));
    // Two rounds: INBOX, Sent, Archive, then INBOX again (Sent has no more).
    EXPECT_THAT(got, ElementsAre("INBOX:5", "INBOX:4", "Sent:1", "Archive:2"));
    EXPECT_EQ(row("INBOX", 5)->subject, "Test message 4");
    EXPECT_EQ(row("INBOX", 5)->snippet, "Body of test message 4.");
    EXPECT_EQ(row("INBOX", 4)->snippet, "kept");
    EXPECT_EQ(refreshed.front().snippet, "Body of test message 4.");

    EXPECT_TRUE(refresh(0).empty());
}

TEST_F(RecentRefresh, ReadStateFollowsTheServerOnlyWhereTheStoreStillHoldsWhatItCaptured) {
    load("INBOX", 2);
    sync();
    server_.add_flags("INBOX", "1:2", {"\\Seen"});
    refresh(10);
    EXPECT_TRUE(row("INBOX", 1)->is_read);
    EXPECT_TRUE(row("INBOX", 2)->is_read);
}

TEST_F(RecentRefresh, AnHtmlOnlyMessageGetsItsSnippetAndAnAttachmentOnlyOneNone) {
    server_.append_message("INBOX",
                           "From: a@example.com\r\nTo: test@localhost\r\nSubject: html\r\nMessage-ID: <h@pelso.test>\r\n"
                           "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
                           "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Hello <b>there</b></p>\r\n--b--\r\n");
    server_.append_message("INBOX",
                           "From: a@example.com\r\nTo: test@localhost\r\nSubject: file\r\nMessage-ID: <f@pelso.test>\r\n"
                           "MIME-Version: 1.0\r\nContent-Type: application/pdf; name=a.pdf\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n");
    sync();
    auto refreshed = refresh(10);
    ASSERT_EQ(refreshed.size(), 2u);
    EXPECT_EQ(refreshed[0].subject, "file");
    EXPECT_EQ(refreshed[0].snippet, "");
    EXPECT_EQ(refreshed[1].subject, "html");
    EXPECT_EQ(refreshed[1].snippet, "Hello there");
}

TEST_F(RecentRefresh, AnUnsyncedOrRenumberedInboxIsRefused) {
    load("INBOX", 1);
    EXPECT_EQ(refresh_error(10), "mailbox catalogue is not initialized; sync the account before refreshing recent mail");
    sync();
    server_.change_uid_validity("INBOX");
    EXPECT_EQ(refresh_error(10), "mailbox identity changed; sync the account before refreshing recent this message");
}

}  // namespace
