// New INBOX headers against a real Dovecot: the first run's newest messages, later arrivals oldest first
// within the limit, deletions and flags through the snapshot, and the resumable replacement after a
// UIDVALIDITY change.

#include "sync_fixture.hpp"
#include "storage/store_internal.hpp"

#include <gmock/gmock.h>

using namespace pelso;
using namespace pelso::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using Uids = std::set<std::uint32_t>;

// Keeps the order in which inbox_headers returned the rows, so ElementsAre checks the order of the
// announcements as well as which UIDs were announced.
std::vector<std::int64_t> uids_of(const std::vector<MailSummary>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.uid);
    return out;
}

class InboxHeaders : public SyncFixture {
protected:
    // Yields nullopt both when the account has no INBOX sync-state row and when that row's
    // highest_uid is NULL; the empty-inbox test relies on the second case, where the row exists
    // but holds no UID.
    std::optional<std::int64_t> highest_uid() {
        auto conn = store_pool(store_).acquire();
        auto st = conn->prepare("SELECT highest_uid FROM mailbox_sync_state WHERE account_id = ? AND mailbox = 'INBOX'");
        st.bind_all(account_.id.to_string());
        if (!st.step()) return std::nullopt;
        return st.get<std::optional<std::int64_t>>(0);
    }
};

TEST_F(InboxHeaders, AnEmptyInboxSucceedsAndWritesTheSyncState) {
    EXPECT_TRUE(inbox_headers(50).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_sync_state WHERE mailbox = 'INBOX'"), 1);
    EXPECT_EQ(highest_uid(), std::nullopt);
}

// load numbers messages from 0, so five messages take UIDs 1 to 5 and UID 5 holds "Test message
// 4"; a first run with a limit of 2 keeps only the newest two.
TEST_F(InboxHeaders, AFirstRunTakesTheNewestAndLaterRunsTheOldestNewFirst) {
    load("INBOX", 5);
    EXPECT_TRUE(inbox_headers(2).empty());  // the first run announces nothing
    EXPECT_EQ(uids("INBOX"), (Uids{4, 5}));
    EXPECT_EQ(highest_uid(), 5);
    auto stored = row("INBOX", 5);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->content_state, "headers_only");
    EXPECT_EQ(stored->subject, "Test message 4");

    // Three more messages, numbered from 10, take UIDs 6 to 8; a limit of 1 takes the oldest of
    // them, and the next run takes 7 and 8.
    load("INBOX", 3, 10);
    server_.add_flags("INBOX", "7", {"\\Seen"});
    auto first = inbox_headers(1);
    EXPECT_THAT(uids_of(first), ElementsAre(6));
    EXPECT_EQ(highest_uid(), 6);
    auto rest = inbox_headers(5);
    // UID 7 was read on the server: stored, but not announced.
    EXPECT_THAT(uids_of(rest), ElementsAre(8));
    EXPECT_EQ(uids("INBOX"), (Uids{4, 5, 6, 7, 8}));
    EXPECT_EQ(highest_uid(), 8);

    EXPECT_TRUE(inbox_headers(0).empty());  // a limit of 0 downloads nothing new
}

TEST_F(InboxHeaders, TheSnapshotCarriesDeletionsAndFlagChanges) {
    load("INBOX", 3);
    inbox_headers(10);
    server_.expunge("INBOX", "1");
    server_.add_flags("INBOX", "2", {"\\Seen", "\\Flagged"});
    // No new UIDs arrived, so nothing is announced; the expunge of UID 1 and the flags on UID 2
    // reach the store through the snapshot alone.
    EXPECT_TRUE(inbox_headers(10).empty());
    EXPECT_EQ(uids("INBOX"), (Uids{2, 3}));
    EXPECT_TRUE(row("INBOX", 2)->is_read);
    EXPECT_TRUE(row("INBOX", 2)->is_flagged);
}

TEST_F(InboxHeaders, AChangedUidValidityReplacesTheInbox) {
    load("INBOX", 3);
    inbox_headers(10);
    server_.change_uid_validity("INBOX");
    EXPECT_TRUE(inbox_headers(1).empty());  // the limit does not bound a replacement
    // The renumbered messages are UIDs 4 to 6, all stored despite the limit of 1, and no snapshot
    // generation is left once the replacement finishes.
    EXPECT_EQ(uids("INBOX"), (Uids{4, 5, 6}));
    EXPECT_EQ(highest_uid(), 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_generations"), 0);

    load("INBOX", 1, 20);
    auto arrivals = inbox_headers(10);
    EXPECT_THAT(uids_of(arrivals), ElementsAre(7));
}

TEST_F(InboxHeaders, AMessageWhoseHeadersExceedTheBudgetIsRecordedAndTheRestFinalised) {
    load("INBOX", 1);
    std::string to = "To: ";
    while (to.size() < 1'100'000) to += "someone" + std::to_string(to.size()) + "@example.com, ";
    std::string huge = make_test_message(9);
    // The 30 replaced characters are the whole To line of the test message, so the huge list ends
    // with its original recipient.
    huge.replace(huge.find("To: Test User <test@localhost>"), 30, to + "test@localhost");
    const auto big = server_.append_message("INBOX", huge);
    load("INBOX", 1, 10);

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(inbox_headers(10).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Pelso rejected INBOX UID " + std::to_string(big) +
                  " before persistence: IMAP response literals exceed the 1 MiB safety limit at UID " +
                  std::to_string(big) + "\n");
    // The huge message lies between the stored UIDs 1 and 3, which are kept.
    EXPECT_EQ(uids("INBOX"), (Uids{1, 3}));
    EXPECT_EQ(store_.mailbox_sync_failure_uids(account_.id, "INBOX"), std::vector<std::uint32_t>{big});
    // The recorded highest UID stops below the missing message, so it is tried again.
    EXPECT_EQ(highest_uid(), 1);

    server_.expunge("INBOX", "1");
    // The failure row outlives the expunge of UID 1, and its error still names the safety limit.
    EXPECT_TRUE(inbox_headers(10).empty());
    EXPECT_EQ(uids("INBOX"), (Uids{3}));
    EXPECT_THAT(text("SELECT error FROM mailbox_sync_failures").value_or(""), HasSubstr("safety limit"));
}

}  // namespace
