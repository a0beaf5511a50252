// The full mailbox synchronisation against a real Dovecot: a first sync of several mailboxes, new mail,
// flag changes through the CONDSTORE quick path, expunges, a renumbered mailbox, and messages too large
// for the header budget.

#include "support/async_run.hpp"
#include "sync_fixture.hpp"
#include "storage/store_internal.hpp"

#include "pelso/mail/imap/fetch.hpp"
#include "pelso/mail/mime/snippet.hpp"
#include "pelso/mail/sync/catalog_rows.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

using namespace pelso;
using namespace pelso::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using Uids = std::set<std::uint32_t>;

// A test message of 5,000 small parts with long names: its BODYSTRUCTURE is one line of about 2 MB, over
// the 1 MiB a response line may hold.
std::string message_with_huge_structure(std::size_t index) {
    std::string message = make_test_message(index);
    message = message.substr(0, message.find("Content-Type: text/plain")) +
              "Content-Type: multipart/mixed; boundary=\"p\"\r\n\r\n";
    const std::string name(300, 'n');
    for (int n = 0; n < 5000; ++n)
        message += "--p\r\nContent-Type: text/plain; name=\"" + name + std::to_string(n) + "\"\r\n\r\nx\r\n";
    return message + "--p--\r\n";
}

class MailboxSync : public SyncFixture {
protected:
    std::string sync_state_time(const std::string& mailbox) {
        return text("SELECT initialized_at FROM mailbox_sync_state WHERE account_id = '" + account_.id.to_string() +
                    "' AND mailbox = '" + mailbox + "'")
            .value_or("none");
    }
};

TEST_F(MailboxSync, AFirstSyncStoresEveryMailboxAndReportsItsProgress) {
    load("INBOX", 4);
    load("Archive", 2, 100);
    load("Sent", 1, 200);
    load("Junk", 1, 300);
    server_.add_flags("INBOX", "1", {"\\Seen"});
    server_.add_flags("INBOX", "2", {"\\Flagged"});

    auto result = sync();
    EXPECT_EQ(result.synced_count, 8u);
    EXPECT_TRUE(result.new_messages.empty());  // a first sync announces nothing

    EXPECT_EQ(uids("INBOX"), (Uids{1, 2, 3, 4}));
    EXPECT_EQ(uids("Archive"), (Uids{1, 2}));
    EXPECT_EQ(uids("Sent"), (Uids{1}));
    EXPECT_EQ(uids("Spam"), (Uids{1}));
    EXPECT_TRUE(uids("Trash").empty());
    auto first = row("INBOX", 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->subject, "Test message 0");
    EXPECT_EQ(first->from_address, "sender0@example.com");
    EXPECT_EQ(first->snippet, "Body of test message 0.");
    EXPECT_TRUE(first->is_read);
    EXPECT_TRUE(row("INBOX", 2)->is_flagged);
    EXPECT_FALSE(row("INBOX", 3)->is_read);
    EXPECT_EQ(row("Spam", 1)->subject, "Test message 300");

    for (const char* mailbox : {"INBOX", "Sent", "Drafts", "Archive", "Spam", "Trash"}) {
        auto state = store_.mailbox_catalog_state(account_.id, mailbox);
        ASSERT_TRUE(state) << mailbox;
        EXPECT_TRUE(state->historical_complete) << mailbox;
        EXPECT_TRUE(state->highest_modseq) << mailbox;
    }
    EXPECT_EQ(store_.mailbox_catalog_state(account_.id, "Spam")->remote_name, "Junk");
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_generations"), 0);

    ASSERT_GE(reports_.size(), 5u);
    EXPECT_EQ(reports_[0], (mail::SyncProgress{"authenticating", 0, std::nullopt}));
    EXPECT_EQ(reports_[1], (mail::SyncProgress{"finding", 0, std::nullopt}));
    EXPECT_EQ(reports_[2], (mail::SyncProgress{"downloading", 0, 8}));
    EXPECT_EQ(reports_[reports_.size() - 2], (mail::SyncProgress{"saving", 8, 8}));
    EXPECT_EQ(reports_.back(), (mail::SyncProgress{"complete", 8, 8}));
    std::vector<std::uint64_t> attempted;
    for (std::size_t i = 3; i + 2 < reports_.size(); ++i)
        if (reports_[i].phase == "downloading" && (attempted.empty() || reports_[i].completed != attempted.back()))
            attempted.push_back(reports_[i].completed);
    EXPECT_THAT(attempted, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
}

TEST_F(MailboxSync, BatchesVisitTheMailboxesInTurn) {
    load("INBOX", 5);
    load("Archive", 2, 100);
    auto result = sync(false, 2);
    EXPECT_EQ(result.synced_count, 7u);
    // After each batch: ("downloading" per UID ..., "saving", "downloading"); the saving reports show the
    // batches in order: INBOX 2, Archive 2, INBOX 2, INBOX 1.
    std::vector<std::uint64_t> saved;
    for (std::size_t i = 0; i + 2 < reports_.size(); ++i)
        if (reports_[i].phase == "saving") saved.push_back(reports_[i].completed);
    EXPECT_THAT(saved, ElementsAre(2, 4, 6, 7));
    EXPECT_EQ(uids("INBOX").size(), 5u);
    EXPECT_EQ(uids("Archive").size(), 2u);
}

TEST_F(MailboxSync, BatchesFetchedWhileTheStoreIsBusyAreWrittenInOrder) {
    load("INBOX", 12);
    load("Archive", 3, 100);
    server_.add_flags("INBOX", "5", {"\\Seen"});
    // Another writer holds the database as the downloads begin: the first batch's write waits for it
    // while the next batches are fetched, and those are then written together.
    std::thread writer;
    on_report_ = [&](const mail::SyncProgress& p) {
        if (p.phase != "downloading" || p.completed != 0 || writer.joinable()) return;
        std::promise<void> locked;
        writer = std::thread([this, &locked] {
            db::Connection other((dir_.path() / "pelso.db").string(), db::Connection::Options{});
            other.exec("BEGIN IMMEDIATE");
            locked.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            other.exec("COMMIT");
        });
        locked.get_future().wait();
    };
    auto result = sync(false, 2);
    writer.join();

    EXPECT_EQ(result.synced_count, 15u);
    EXPECT_EQ(uids("INBOX").size(), 12u);
    EXPECT_EQ(uids("Archive"), (Uids{1, 2, 3}));
    EXPECT_TRUE(row("INBOX", 5)->is_read);
    EXPECT_EQ(row("Archive", 3)->subject, "Test message 102");
    // Every batch still reports as it would alone, in fetch order: INBOX 2, Archive 2, INBOX 2, Archive 1,
    // then INBOX 2 at a time.
    std::vector<std::uint64_t> saved;
    std::vector<std::uint64_t> attempted;
    for (std::size_t i = 3; i + 2 < reports_.size(); ++i) {
        if (reports_[i].phase == "saving") saved.push_back(reports_[i].completed);
        if (reports_[i].phase == "downloading" && reports_[i - 1].phase == "downloading")
            attempted.push_back(reports_[i].completed);
    }
    EXPECT_THAT(saved, ElementsAre(2, 4, 6, 7, 9, 11, 13, 15));
    EXPECT_THAT(attempted, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_sync_failures"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_generations"), 0);
}

TEST_F(MailboxSync, NewMailIsDownloadedAndItsUnreadInboxMessagesAnnounced) {
    load("INBOX", 3);
    load("Archive", 1, 100);
    sync();

    load("INBOX", 2, 10);
    server_.append_message("INBOX", make_test_message(12), AppendOptions{{"\\Seen"}, std::nullopt});
    load("Archive", 1, 101);
    auto result = sync();
    EXPECT_EQ(result.synced_count, 4u);
    std::vector<std::string> subjects;
    for (const auto& m : result.new_messages) subjects.push_back(m.subject);
    EXPECT_THAT(subjects, ::testing::UnorderedElementsAre("Test message 10", "Test message 11"));
    EXPECT_EQ(uids("INBOX"), (Uids{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(uids("Archive"), (Uids{1, 2}));
}

// An inventory of several pages, each staged while the next is fetched: every UID and its flags reach
// the store, whichever page they came in.
TEST_F(MailboxSync, AnInventoryOfSeveralPagesIsStagedWhole) {
    load("INBOX", 1201);
    server_.add_flags("INBOX", "1,500,501,1000,1201", {"\\Seen"});
    server_.add_flags("INBOX", "2,700", {"\\Flagged"});
    auto result = sync();
    EXPECT_EQ(result.synced_count, 1201u);
    Uids all;
    for (std::uint32_t uid = 1; uid <= 1201; ++uid) all.insert(uid);
    EXPECT_EQ(uids("INBOX"), all);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE is_read = 1"), 5);
    for (std::uint32_t uid : {1u, 500u, 501u, 1000u, 1201u}) EXPECT_TRUE(row("INBOX", uid)->is_read) << uid;
    EXPECT_TRUE(row("INBOX", 700)->is_flagged);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE is_flagged = 1"), 2);
    EXPECT_EQ(row("INBOX", 1201)->subject, "Test message 1200");
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_generations"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_items"), 0);

    // The stored catalogue is complete: the next run takes the quick path.
    server_.add_flags("INBOX", "900", {"\\Seen"});
    EXPECT_EQ(sync().synced_count, 0u);
    EXPECT_TRUE(row("INBOX", 900)->is_read);
}

TEST_F(MailboxSync, FlagChangesMadeOnTheServerArriveThroughTheQuickPath) {
    load("INBOX", 4);
    sync();
    const auto state_time = sync_state_time("INBOX");
    const auto modseq = store_.mailbox_catalog_state(account_.id, "INBOX")->highest_modseq;

    server_.add_flags("INBOX", "1", {"\\Seen"});
    server_.add_flags("INBOX", "3", {"\\Flagged"});
    auto result = sync();
    EXPECT_EQ(result.synced_count, 0u);
    EXPECT_TRUE(row("INBOX", 1)->is_read);
    EXPECT_TRUE(row("INBOX", 3)->is_flagged);
    EXPECT_FALSE(row("INBOX", 2)->is_read);
    // The quick path records the new HIGHESTMODSEQ and leaves the snapshot state alone.
    EXPECT_NE(store_.mailbox_catalog_state(account_.id, "INBOX")->highest_modseq, modseq);
    EXPECT_EQ(sync_state_time("INBOX"), state_time);
    EXPECT_EQ(reports_[2], (mail::SyncProgress{"downloading", 0, 0}));

    server_.remove_flags("INBOX", "1", {"\\Seen"});
    sync();
    EXPECT_FALSE(row("INBOX", 1)->is_read);
    EXPECT_EQ(sync_state_time("INBOX"), state_time);
}

// Nothing changed on the server: the sync reads and compares, and leaves the store file as it was, not one
// page written (the catalogue's times of last change included).
TEST_F(MailboxSync, AnUnchangedAccountSyncedAgainWritesNothing) {
    load("INBOX", 4);
    load("Archive", 2, 100);
    sync();
    server_.add_flags("INBOX", "2", {"\\Seen"});
    sync();
    const auto db = dir_.path() / "pelso.db";
    const auto wal = dir_.path() / "pelso.db-wal";
    auto file_bytes = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (int round = 0; round < 2; ++round) {
        text("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_EQ(std::filesystem::file_size(wal), 0u);
        const std::string before = file_bytes(db);

        auto result = sync();
        EXPECT_EQ(result.synced_count, 0u) << round;
        EXPECT_EQ(std::filesystem::file_size(wal), 0u) << round;
        EXPECT_TRUE(file_bytes(db) == before) << round;
    }
    EXPECT_EQ(uids("INBOX"), (Uids{1, 2, 3, 4}));
    EXPECT_TRUE(row("INBOX", 2)->is_read);
    EXPECT_FALSE(row("INBOX", 1)->is_read);
}

// A person's own replies live in Sent: after a sync the conversation holds them between the messages they
// answered, whether it is opened from the Inbox, from Sent, or shown in the Inbox list; a trashed message of
// the thread stays out.
TEST_F(MailboxSync, OwnRepliesFiledInSentBelongToTheConversation) {
    auto message = [](const std::string& from, const std::string& to, const std::string& id, int hour,
                      const std::vector<std::string>& answered) {
        std::string raw = "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + (answered.empty() ? "" : "Re: ") +
                          "Garden plans\r\nMessage-ID: <" + id + "@example.org>\r\nDate: Mon, 1 Jan 2024 " +
                          std::to_string(hour) + ":00:00 +0000\r\n";
        if (!answered.empty()) {
            std::string references;
            for (const auto& a : answered) references += (references.empty() ? "<" : " <") + a + "@example.org>";
            raw += "In-Reply-To: <" + answered.back() + "@example.org>\r\nReferences: " + references + "\r\n";
        }
        return raw + "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nAbout " + id + ".\r\n";
    };
    const std::string alice = "Alice <alice@example.org>", me = "Test User <test@localhost>";
    server_.create_mailbox("Sent");
    server_.create_mailbox("Trash");
    server_.append_message("INBOX", message(alice, me, "a1", 10, {}));
    server_.append_message("Sent", message(me, alice, "b2", 11, {"a1"}));
    server_.append_message("INBOX", message(alice, me, "a3", 12, {"a1", "b2"}));
    server_.append_message("Sent", message(me, alice, "b4", 13, {"a1", "b2", "a3"}));
    server_.append_message("INBOX", message(alice, me, "a5", 14, {"a1", "b2", "a3", "b4"}));
    server_.append_message("Trash", message(alice, me, "a6", 15, {"a1", "b2", "a3", "b4", "a5"}));
    sync();

    auto ids_of = [](const MailConversation& c) {
        std::vector<std::string> ids;
        for (const auto& m : c.messages) ids.push_back(m.message_id.value_or(""));
        return ids;
    };
    const std::vector<std::string> whole{"<a1@example.org>", "<b2@example.org>", "<a3@example.org>",
                                         "<b4@example.org>", "<a5@example.org>"};
    auto from_inbox = store_.conversation_for_target(
        ConversationTarget{account_.id, stable_message_id(account_.id, "INBOX", 3), std::nullopt, std::nullopt, "INBOX"});
    ASSERT_TRUE(from_inbox);
    EXPECT_EQ(ids_of(*from_inbox), whole);
    EXPECT_EQ(from_inbox->messages[1].mailbox, "Sent");
    EXPECT_EQ(from_inbox->messages[3].from_address, "test@localhost");

    auto from_sent = store_.conversation_for_target(
        ConversationTarget{account_.id, std::nullopt, "<B4@example.org>", std::nullopt, "Sent"});
    ASSERT_TRUE(from_sent);
    EXPECT_EQ(ids_of(*from_sent), whole);

    SearchQuery inbox;
    inbox.account_ids = {account_.id};
    inbox.mailbox = "INBOX";
    auto page = store_.search_conversation_page(inbox);
    ASSERT_EQ(page.conversations.size(), 1u);
    EXPECT_EQ(ids_of(page.conversations[0]), whole);

    // Opened from the Trash, only the trashed message is there.
    auto from_trash = store_.conversation_for_target(
        ConversationTarget{account_.id, stable_message_id(account_.id, "Trash", 1), std::nullopt, std::nullopt, "Trash"});
    ASSERT_TRUE(from_trash);
    EXPECT_EQ(ids_of(*from_trash), (std::vector<std::string>{"<a6@example.org>"}));
}

TEST_F(MailboxSync, AMessageExpungedOnTheServerDisappearsLocally) {
    load("INBOX", 4);
    load("Archive", 2, 100);
    sync();
    server_.expunge("INBOX", "2");
    server_.expunge("Archive", "1:2");
    auto result = sync();
    EXPECT_EQ(result.synced_count, 0u);
    EXPECT_EQ(uids("INBOX"), (Uids{1, 3, 4}));
    EXPECT_TRUE(uids("Archive").empty());
    EXPECT_EQ(store_.mailbox_catalog_state(account_.id, "INBOX")->remote_total, 3);
}

TEST_F(MailboxSync, AChangedUidValidityReplacesTheMailbox) {
    load("INBOX", 3);
    sync();
    server_.add_flags("INBOX", "2", {"\\Seen"});
    auto validity = server_.change_uid_validity("INBOX");

    auto result = sync();
    EXPECT_EQ(result.synced_count, 3u);
    EXPECT_TRUE(result.new_messages.empty());
    EXPECT_EQ(uids("INBOX"), (Uids{4, 5, 6}));
    EXPECT_EQ(store_.mailbox_catalog_state(account_.id, "INBOX")->uid_validity, validity);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox = 'INBOX' AND subject = 'Test message 1' AND "
                    "is_read = 1"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_generations"), 0);
}

// A sender can make one header of a message larger than the 1 MiB literal budget. That message is
// recorded as a failure, but the rest of the mailbox is still finalised: deletions and flag changes keep
// arriving.
TEST_F(MailboxSync, AMessageWhoseHeadersExceedTheBudgetDoesNotHoldTheMailboxBack) {
    load("INBOX", 1);
    const auto big = server_.append_message("INBOX", message_with_huge_header(50));
    load("INBOX", 1, 51);

    auto result = sync();
    EXPECT_EQ(result.synced_count, 2u);
    EXPECT_EQ(uids("INBOX"), (Uids{1, 3}));
    EXPECT_EQ(store_.mailbox_sync_failure_uids(account_.id, "INBOX"), std::vector<std::uint32_t>{big});
    EXPECT_THAT(text("SELECT error FROM mailbox_sync_failures").value_or(""), HasSubstr("safety limit"));
    EXPECT_TRUE(store_.mailbox_catalog_state(account_.id, "INBOX")->historical_complete);

    server_.expunge("INBOX", "1");
    server_.add_flags("INBOX", "3", {"\\Flagged"});
    sync();
    EXPECT_EQ(uids("INBOX"), (Uids{3}));
    EXPECT_TRUE(row("INBOX", 3)->is_flagged);
    EXPECT_EQ(store_.mailbox_sync_failure_uids(account_.id, "INBOX"), std::vector<std::uint32_t>{big});
}

// The refused message is named on standard error, and it is not fetched again (a new connection each
// run, and no quick path) until the server's copy changes: its flags, or the mailbox's UIDVALIDITY.
TEST_F(MailboxSync, AMessageRefusedForItsSizeIsReportedAndWaitsForAChangeOnTheServer) {
    load("INBOX", 1);
    const auto big = server_.append_message("INBOX", message_with_huge_header(50));
    const std::string rejected = "Pelso rejected INBOX UID " + std::to_string(big) +
                                 " before persistence: IMAP response literals exceed the 1 MiB safety limit at UID " +
                                 std::to_string(big) + "\n";
    auto sync_stderr = [this] {
        ::testing::internal::CaptureStderr();
        sync();
        return ::testing::internal::GetCapturedStderr();
    };

    EXPECT_EQ(sync_stderr(), rejected);
    EXPECT_EQ(store_.mailbox_sync_failure_uids(account_.id, "INBOX"), std::vector<std::uint32_t>{big});
    const auto state_time = sync_state_time("INBOX");

    // Nothing changed on the server: the quick path, and no word of the message.
    server_.add_flags("INBOX", "1", {"\\Seen"});
    EXPECT_EQ(sync_stderr(), "");
    EXPECT_TRUE(row("INBOX", 1)->is_read);
    EXPECT_EQ(sync_state_time("INBOX"), state_time);
    EXPECT_EQ(reports_[2], (mail::SyncProgress{"downloading", 0, 0}));

    // Its flags changed: fetched again, and refused again.
    server_.add_flags("INBOX", std::to_string(big), {"\\Flagged"});
    EXPECT_EQ(sync_stderr(), rejected);
    EXPECT_EQ(store_.mailbox_sync_failure_uids(account_.id, "INBOX"), std::vector<std::uint32_t>{big});
    EXPECT_EQ(sync_stderr(), "");

    // New mail goes through the snapshot path, which still leaves the unchanged message alone.
    load("INBOX", 1, 60);
    EXPECT_EQ(sync_stderr(), "");
    EXPECT_EQ(uids("INBOX").size(), 2u);

    // A renumbered mailbox is read anew, the message included.
    server_.change_uid_validity("INBOX");
    auto renumbered = sync_stderr();
    EXPECT_THAT(renumbered, ::testing::StartsWith("Pelso rejected INBOX UID "));
    EXPECT_THAT(renumbered, HasSubstr("safety limit"));
    EXPECT_EQ(store_.mailbox_sync_failure_uids(account_.id, "INBOX").size(), 1u);
    EXPECT_EQ(sync_stderr(), "");
}

// Dovecot sends every 8-bit string of a BODYSTRUCTURE as a literal, two per attachment named in raw
// UTF-8: ordinary mail that must neither stop the mailbox nor a first sync of many such messages.
TEST_F(MailboxSync, AttachmentsNamedInRawUtf8AreSynchronised) {
    const auto many = server_.append_message("INBOX", message_with_utf8_attachments(1, 33));
    std::vector<std::string> singles;
    for (std::size_t i = 0; i < 25; ++i) singles.push_back(message_with_utf8_attachments(10 + i, 1));
    server_.append_messages("INBOX", singles);

    auto result = sync();
    EXPECT_EQ(result.synced_count, 26u);
    EXPECT_EQ(uids("INBOX").size(), 26u);
    EXPECT_TRUE(store_.mailbox_sync_failure_uids(account_.id, "INBOX").empty());
    ASSERT_TRUE(row("INBOX", many));
    EXPECT_TRUE(row("INBOX", many)->has_attachments);
    EXPECT_TRUE(store_.mailbox_catalog_state(account_.id, "INBOX")->historical_complete);
}

// A structure line too long to read breaks the connection inside the response: the batch is narrowed down
// over new sessions to the one message, which is parked as an oversized one with its real cause, and the
// mailbox is still catalogued, so its other messages can be opened.
TEST_F(MailboxSync, AMessageWhoseStructureLineIsTooLongIsParkedAndTheMailboxCatalogued) {
    load("INBOX", 2);
    const auto huge = server_.append_message("INBOX", message_with_huge_structure(50));
    load("INBOX", 2, 51);

    ::testing::internal::CaptureStderr();
    auto result = sync();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.synced_count, 4u);
    EXPECT_EQ(uids("INBOX"), (Uids{1, 2, 4, 5}));
    EXPECT_THAT(err, HasSubstr("Pelso rejected INBOX UID " + std::to_string(huge) + " before persistence: "));
    EXPECT_EQ(store_.mailbox_sync_failure_uids(account_.id, "INBOX"), std::vector<std::uint32_t>{huge});
    EXPECT_EQ(text("SELECT stage || ': ' || error FROM mailbox_sync_failures").value_or(""),
              "oversized: IMAP connection closed during command: IMAP response line exceeds MIME safety limit");
    ASSERT_TRUE(store_.mailbox_catalog_state(account_.id, "INBOX"));
    EXPECT_TRUE(store_.mailbox_catalog_state(account_.id, "INBOX")->historical_complete);
    EXPECT_EQ(test::run(service_.fetch_message(account_, "INBOX", 4)).subject, "Test message 51");

    // The next run succeeds too and leaves the unchanged message alone.
    ::testing::internal::CaptureStderr();
    sync();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(MailboxSync, ARebuildReplacesEveryMailboxAndResumesWhereItStopped) {
    load("INBOX", 3);
    sync();
    server_.expunge("INBOX", "3");
    auto result = sync(true);
    EXPECT_EQ(result.synced_count, 2u);
    EXPECT_EQ(uids("INBOX"), (Uids{1, 2}));
}

}  // namespace

// The batches' answers are framed whole and split per message on the parsing threads: each stored row is
// the row its message gives when fetched alone, for plain messages and for ones whose structure the
// server sends with literals (8-bit attachment names), across several batches and answers.
TEST_F(MailboxSync, EachStoredRowIsTheRowOfItsMessageFetchedAlone) {
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < 60; ++i)
        messages.push_back(i % 7 == 3 ? message_with_utf8_attachments(i, 1 + i % 3) : make_test_message(i));
    server_.append_messages("INBOX", messages);
    server_.add_flags("INBOX", "4,9,30", {"\\Seen"});
    ASSERT_EQ(sync().synced_count, 60u);

    const std::string items = imap::catalogue_sync_fetch_fields(account_);
    auto expected_row = [&](imap::ImapClient& client, std::uint32_t uid) -> asio::awaitable<MailSummary> {
        auto metadata = co_await client.command_with_literal(
            "UID FETCH " + std::to_string(uid) + " (" + items + ")");
        imap::ImapResponse alone = imap::isolate_fetch_response_for_uid(metadata, uid);
        auto header = alone.take_header_literal_for(uid);
        if (!header) throw Error("no header literal");
        auto partial = co_await client.command_with_literal("UID FETCH " + std::to_string(uid) + " (BODY.PEEK[]<0.8192>)");
        auto body = partial.take_body_literal_for(uid, "");
        if (!body) throw Error("no partial body");
        co_return mail::parse_catalog_message(account_.id, "INBOX", uid, alone.lines, header->data,
                                              mime::snippet_from_partial(body->data));
    };
    auto fetch_alone = [&]() -> asio::awaitable<std::vector<MailSummary>> {
        auto client = co_await imap::ImapClient::connect(account_, dovecot_connect_options());
        co_await client.authenticate(account_, server_.password());
        co_await client.command("SELECT INBOX");
        std::vector<MailSummary> rows;
        for (std::uint32_t uid = 1; uid <= 60; ++uid) rows.push_back(co_await expected_row(client, uid));
        co_return rows;
    };
    auto expected = test::run(fetch_alone());
    for (const auto& want : expected) {
        auto got = row("INBOX", static_cast<std::uint32_t>(want.uid));
        ASSERT_TRUE(got) << want.uid;
        EXPECT_EQ(got->subject, want.subject) << want.uid;
        EXPECT_EQ(got->from_name, want.from_name) << want.uid;
        EXPECT_EQ(got->from_address, want.from_address) << want.uid;
        EXPECT_EQ(got->to_addresses, want.to_addresses) << want.uid;
        EXPECT_EQ(got->message_id, want.message_id) << want.uid;
        EXPECT_EQ(got->received_at, want.received_at) << want.uid;
        EXPECT_EQ(got->snippet, want.snippet) << want.uid;
        EXPECT_EQ(got->is_read, want.is_read) << want.uid;
        EXPECT_EQ(got->has_attachments, want.has_attachments) << want.uid;
        EXPECT_EQ(got->classification_signals, want.classification_signals) << want.uid;
    }
    EXPECT_TRUE(row("INBOX", 4)->is_read);
    EXPECT_TRUE(row("INBOX", 4)->has_attachments);
    EXPECT_FALSE(row("INBOX", 5)->has_attachments);
}

// A store written while encoded words after a padded base64 word were dropped holds cut subjects and
// names; opening it with this version has the next sync read those header fields again.
TEST_F(MailboxSync, AStoreWrittenWithCutEncodedWordsIsRepairedByTheNextSync) {
    const std::string raw =
        "From: =?utf-8?b?0JjQstCw0L0g0J8=?= =?utf-8?b?0LXRgtGA0L7Qsg==?= <ivan@example.ru>\r\n"
        "To: =?utf-8?b?R3LDvMOfZSwg?=\r\n =?utf-8?b?TcO8bGxlcg==?= <m@example.de>\r\n"
        "Subject: =?utf-8?b?0J7RgtGH0ZHRgiDQt9CwINGH0LXRgtCy0ZHRgNGC0YvQuSDQutCy0LDRgNGC0LA=?=\r\n"
        " =?utf-8?b?0Lsg0Lgg0L/Qu9Cw0L3RiyDQvdCwINGB0LvQtdC00YPRjtGJ0LjQuSDQs9C+?=\r\n =?utf-8?b?0LQ=?=\r\n"
        "Date: Mon, 1 Jun 2026 10:00:00 +0000\r\nMessage-ID: <cut@example.ru>\r\n\r\nbody\r\n";
    const std::uint32_t uid = server_.append_message("INBOX", raw);
    server_.load_messages("INBOX", 3);
    sync();
    const std::string subject = "Отчёт за четвёртый квартал и планы на следующий год";
    ASSERT_EQ(row("INBOX", uid)->subject, subject);
    EXPECT_EQ(row("INBOX", uid)->from_name, "Иван Петров");
    EXPECT_EQ(row("INBOX", uid)->to_addresses, "Grüße, Müller <m@example.de>");

    // What the earlier version stored, and its record of a finished layout.
    {
        auto conn = store_pool(store_).acquire();
        conn->exec("UPDATE messages SET subject = 'Отчёт за четвёртый кварта', from_name = 'Иван П', "
                   "to_addresses = 'Grüße,  <m@example.de>', recipient_headers_scanned = 1");
        conn->exec("DELETE FROM app_meta WHERE key = 'header_text_version'");
    }
    Store reopened = Store::open(dir_.path() / "pelso.db");
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE recipient_headers_scanned = 0"), 4);

    sync();
    EXPECT_EQ(row("INBOX", uid)->subject, subject);
    EXPECT_EQ(row("INBOX", uid)->from_name, "Иван Петров");
    EXPECT_EQ(row("INBOX", uid)->to_addresses, "Grüße, Müller <m@example.de>");
    EXPECT_EQ(row("INBOX", uid + 1)->subject, "Test message 0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE recipient_headers_scanned = 0"), 0);
    // Done once: opening the store again marks nothing.
    Store again = Store::open(dir_.path() / "pelso.db");
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE recipient_headers_scanned = 0"), 0);
}
