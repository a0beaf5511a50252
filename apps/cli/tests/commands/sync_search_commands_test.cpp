// `sync` and `search` in-process: which accounts a sync visits and what it prints, the local search
// query and its result lines.

#include "search_commands.hpp"
#include "sync_commands.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/provider/provider.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso;
using namespace pelso::cli;
using ::testing::ElementsAre;

namespace {

Account make_account(const std::string& email) {
    AccountDraft draft;
    draft.email = email;
    return std::move(draft).into_account(*provider::by_id("fastmail"));
}

class SyncCommand : public ::testing::Test {
protected:
    SyncCommand() : store_(Store::open(dir_.path() / "pelso.db")) {
        store_.save_account(older_);
        store_.save_account(newer_);
    }

    // Runs `sync` with a stand-in for the per-account synchronisation that records the calls, stores
    // `counts` in turn and fails for the address in `failing`. Returns standard output.
    std::string run(SyncArgs args, bool json, std::string failing = "") {
        std::vector<std::uint64_t> counts = {3, 1};
        SyncAccount one = [this, counts, failing](Account account,
                                                  std::uint32_t limit) -> asio::awaitable<std::uint64_t> {
            calls_.push_back(account.email + "/" + std::to_string(limit));
            if (account.email == failing) throw Error("IMAP authentication rejected");
            co_return counts[(calls_.size() - 1) % counts.size()];
        };
        ::testing::internal::CaptureStdout();
        try {
            runtime_.block_on(sync_accounts(store_, args, json, one));
        } catch (...) {
            output_ = ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }

    test::TempDir dir_{"pelso-sync-command"};
    Store store_;
    Account older_ = make_account("old@fastmail.com");
    Account newer_ = make_account("new@fastmail.com");
    async::Runtime runtime_{async::Runtime::Options{2, 2}};
    std::vector<std::string> calls_;
    std::string output_;
};

TEST_F(SyncCommand, EveryAccountIsSyncedOldestFirstAndPrintedAsItFinishes) {
    SyncArgs args;
    EXPECT_EQ(run(args, false), "old@fastmail.com: synced 3 messages\nnew@fastmail.com: synced 1 messages\n");
    EXPECT_THAT(calls_, ElementsAre("old@fastmail.com/250", "new@fastmail.com/250"));
}

TEST_F(SyncCommand, JsonModePrintsOneDocumentPerAccountWithSortedKeys) {
    SyncArgs args;
    args.limit = 7;
    auto out = run(args, true);
    EXPECT_EQ(out, "{\n  \"account_id\": \"" + older_.id.to_string() + "\",\n  \"synced\": 3\n}\n{\n  \"account_id\": \"" +
                       newer_.id.to_string() + "\",\n  \"synced\": 1\n}\n");
    EXPECT_THAT(calls_, ElementsAre("old@fastmail.com/7", "new@fastmail.com/7"));
}

TEST_F(SyncCommand, AnAccountOptionKeepsOnlyThatAccount) {
    SyncArgs args;
    args.account = newer_.id;
    EXPECT_EQ(run(args, false), "new@fastmail.com: synced 3 messages\n");
    EXPECT_THAT(calls_, ElementsAre("new@fastmail.com/250"));
}

TEST_F(SyncCommand, AnUnknownAccountFailsBeforeAnySync) {
    SyncArgs args;
    args.account = Uuid::new_v4();
    try {
        run(args, false);
        FAIL() << "sync succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(), "account not found");
    }
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(output_, "");
}

TEST_F(SyncCommand, AFailureNamesTheAccountAndStopsBeforeLaterAccounts) {
    try {
        run(SyncArgs{}, false, "old@fastmail.com");
        FAIL() << "sync succeeded";
    } catch (const Error& e) {
        EXPECT_THAT(e.chain(), ElementsAre("sync failed for old@fastmail.com", "IMAP authentication rejected"));
    }
    EXPECT_THAT(calls_, ElementsAre("old@fastmail.com/250"));

    calls_.clear();
    EXPECT_THROW(run(SyncArgs{}, false, "new@fastmail.com"), Error);
    EXPECT_EQ(output_, "old@fastmail.com: synced 3 messages\n");
}

TEST(SearchCommand, TheQueryCarriesTheArgumentsUnchanged) {
    SearchArgs args;
    args.query = "  Invoice 2024 ";
    args.account = {Uuid::new_v4()};
    args.mailbox = "Archive";
    args.from = "billing@";
    args.unread = true;
    args.limit = 0;
    auto q = search_query_from(args);
    EXPECT_EQ(q.text, args.query);
    EXPECT_EQ(q.account_ids, args.account);
    EXPECT_EQ(q.mailbox, "Archive");
    EXPECT_EQ(q.from, "billing@");
    EXPECT_TRUE(q.unread_only);
    EXPECT_FALSE(q.read_only || q.flagged_only || q.unflagged_only);
    EXPECT_EQ(q.category, std::nullopt);
    EXPECT_EQ(q.limit, 0u);
    EXPECT_FALSE(q.cursor.has_value());
}

TEST(SearchCommand, AResultLineIsTabSeparatedWithTheUtcDate) {
    MailSummary m;
    m.id = "acc:INBOX:7";
    m.from_address = "ann@example.com";
    m.subject = "Tab\there";
    m.received_at = *parse_rfc3339("2024-03-07T22:30:00-05:00");
    EXPECT_EQ(search_result_line(m), "acc:INBOX:7\t2024-03-08\tann@example.com\tTab\there");
}

}  // namespace
