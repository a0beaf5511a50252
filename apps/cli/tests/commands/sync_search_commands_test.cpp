// `sync` and `search` in-process: which accounts a sync visits and what it prints, the local search
// query and its result lines.

#include "search_commands.hpp"
#include "show_commands.hpp"
#include "sync_commands.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/provider/provider.hpp"
#include "support/temp_dir.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

using namespace pelso;
using namespace pelso::cli;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Builds an Account with only its email set, through the provider that provider::by_id gives for
// that id.
Account make_account(const std::string& email) {
    AccountDraft draft;
    draft.email = email;
    return std::move(draft).into_account(*provider::by_id("fastmail"));
}

// Each test gets a fresh store holding two saved accounts; run() records the lambda's calls in
// calls_ and, on a throw, the text printed so far in output_.
class SyncCommand : public ::testing::Test {
protected:
    // All members are initialised before this body runs, so older_ and newer_ are ready here;
    // saving older_ first gives the order the tests call oldest first.
    SyncCommand() : store_(Store::open(dir_.path() / "pelso.db")) {
        store_.save_account(older_);
        store_.save_account(newer_);
    }

    // Runs `sync` with a stand-in for the per-account synchronisation that records the calls, stores
    // `counts` in turn and fails for the address in `failing`. Returns standard output.
    std::string run(SyncArgs args, bool json, std::string failing = "") {
        // The n-th call returns counts[(n - 1) % 2]: over both accounts the first reports 3 and
        // the second 1, and a run that visits a single account reports 3.
        std::vector<std::uint64_t> counts = {3, 1};
        // It records "email/limit" before the failure check, so a failing account still shows in
        // calls_.
        SyncAccount one = [this, counts, failing](Account account,
                                                  std::uint32_t limit) -> asio::awaitable<std::uint64_t> {
            calls_.push_back(account.email + "/" + std::to_string(limit));
            if (account.email == failing) throw Error("IMAP authentication rejected");
            co_return counts[(calls_.size() - 1) % counts.size()];
        };
        ::testing::internal::CaptureStdout();
        // On a throw the text printed so far goes to output_ before rethrowing, so a test can
        // check both the error and the output, and the capture is ended on either path.
        try {
            runtime_.block_on(sync_accounts(store_, args, json, one));
        } catch (...) {
            output_ = ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }

    // Declared before store_, whose initialiser opens a database under dir_.path(); members
    // initialise in declaration order.
    test::TempDir dir_{"pelso-sync-command"};
    Store store_;
    Account older_ = make_account("old@fastmail.com");
    Account newer_ = make_account("new@fastmail.com");
    async::Runtime runtime_{async::Runtime::Options{2, 2}};
    std::vector<std::string> calls_;
    // Set only when run() throws; otherwise it stays empty.
    std::string output_;
};

TEST_F(SyncCommand, EveryAccountIsSyncedOldestFirstAndPrintedAsItFinishes) {
    SyncArgs args;
    EXPECT_EQ(run(args, false), "old@fastmail.com: synced 3 messages\nnew@fastmail.com: synced 1 messages\n");
    EXPECT_THAT(calls_, ElementsAre("old@fastmail.com/250", "new@fastmail.com/250"));
}

// Keys come out in ascending order, account_id before synced, as one pretty document per account;
// a limit of 7 reaches every call unchanged.
TEST_F(SyncCommand, JsonModePrintsOneDocumentPerAccountWithSortedKeys) {
    SyncArgs args;
    args.limit = 7;
    auto out = run(args, true);
    EXPECT_EQ(out, "{\n  \"account_id\": \"" + older_.id.to_string() + "\",\n  \"synced\": 3\n}\n{\n  \"account_id\": \"" +
                       newer_.id.to_string() + "\",\n  \"synced\": 1\n}\n");
    EXPECT_THAT(calls_, ElementsAre("old@fastmail.com/7", "new@fastmail.com/7"));
}

// Only the chosen account is visited; as the first call it gets counts[0], so 3, not the 1 it
// reports when synced second.
TEST_F(SyncCommand, AnAccountOptionKeepsOnlyThatAccount) {
    SyncArgs args;
    args.account = newer_.id;
    EXPECT_EQ(run(args, false), "new@fastmail.com: synced 3 messages\n");
    EXPECT_THAT(calls_, ElementsAre("new@fastmail.com/250"));
}

// The unknown id is rejected before the lambda runs or anything prints; output_ holds the empty
// capture that run() saved in its catch.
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

// The account's own error becomes the cause under a head naming the account, and the second
// account is never called.
TEST_F(SyncCommand, AFailureNamesTheAccountAndStopsBeforeLaterAccounts) {
    try {
        run(SyncArgs{}, false, "old@fastmail.com");
        FAIL() << "sync succeeded";
    } catch (const Error& e) {
        EXPECT_THAT(e.chain(), ElementsAre("sync failed for old@fastmail.com", "IMAP authentication rejected"));
    }
    EXPECT_THAT(calls_, ElementsAre("old@fastmail.com/250"));

    // Clearing also resets the counts: left at one entry, the next run's first account would read
    // counts[1] and print 1 instead of 3.
    calls_.clear();
    EXPECT_THROW(run(SyncArgs{}, false, "new@fastmail.com"), Error);
    EXPECT_EQ(output_, "old@fastmail.com: synced 3 messages\n");
}

// The query text keeps its surrounding spaces, a limit of 0 stays 0, and only unread sets a flag;
// category and cursor stay empty.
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

// The date is taken after converting to UTC: late evening at UTC-5 is already past midnight in
// UTC, so the line shows the next day.
TEST(SearchCommand, AResultLineIsTabSeparatedWithTheUtcDate) {
    MailSummary m;
    m.id = "acc:INBOX:7";
    m.from_address = "ann@example.com";
    m.subject = "Tab\there";
    m.received_at = *parse_rfc3339("2024-03-07T22:30:00-05:00");
    // A tab of the subject's own would add a column: it is replaced like any control character.
    EXPECT_EQ(search_result_line(m), "acc:INBOX:7\t2024-03-08\tann@example.com\tTab\xEF\xBF\xBDhere");
}

// Subjects and addresses are written by strangers: in text they must neither drive the terminal nor
// forge a result row. The same message in JSON keeps its text exactly.
TEST(SearchCommand, TextResultsCannotDriveTheTerminalOrForgeRows) {
    // Escape, carriage return, line feed, tab, DEL, C1 controls, direction overrides, isolates and
    // the invalid byte each become one r, while valid accented letters pass unchanged.
    MailSummary m;
    m.id = "acc:INBOX:8";
    m.from_address = "x\x1b[2J@evil.example";
    m.subject = "\x1b]0;pwned\x07Invoice\r\nacc:INBOX:1\t2024-01-01\tboss@example.com\tPay now"
                "\x7f \xC2\x9B" "31m red \xE2\x80\xAE" "fdp.exe \xE2\x81\xA6iso\xE2\x81\xA9 \xFF caf\xC3\xA9";
    m.received_at = *parse_rfc3339("2024-03-07T10:00:00Z");
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(search_result_line(m),
              "acc:INBOX:8\t2024-03-07\tx" + r + "[2J@evil.example\t" + r + "]0;pwned" + r + "Invoice" + r + r +
                  "acc:INBOX:1" + r + "2024-01-01" + r + "boss@example.com" + r + "Pay now" + r + " " + r +
                  "31m red " + r + "fdp.exe " + r + "iso" + r + " " + r + " caf\xC3\xA9");
    // The JSON form is not filtered: its subject equals the raw input.
    EXPECT_EQ(to_json(m)["subject"], m.subject);
}

}  // namespace

namespace {

// The id comes from stable_message_id over account id, mailbox and uid; the merge test relies on
// the catalog row and the server hit built from the same values matching.
MailSummary summary(const Account& account, const std::string& mailbox, int uid, std::string subject,
                    std::string from, std::string_view when, bool read) {
    MailSummary m;
    m.id = stable_message_id(account.id, mailbox, static_cast<std::uint32_t>(uid));
    m.account_id = account.id.to_string();
    m.mailbox = mailbox;
    m.uid = uid;
    m.thread_id = m.id;
    m.subject = std::move(subject);
    m.from_address = std::move(from);
    m.received_at = *parse_rfc3339(when);
    m.content_state = "headers_only";
    m.is_read = read;
    return m;
}

// `search --remote` over stand-in server searches: two accounts, a local hit that a server returns too.
class RemoteSearchCommand : public ::testing::Test {
protected:
    // One catalog row, older_'s INBOX uid 1; older_'s server returns it again plus a read uid 9
    // received earliest, and newer_'s returns two unread hits, one with its From in other case.
    RemoteSearchCommand() : store_(Store::open(dir_.path() / "pelso.db")) {
        store_.save_account(older_);
        store_.save_account(newer_);
        store_.upsert_catalog_messages(
            {summary(older_, "INBOX", 1, "Invoice local", "billing@shop.example", "2024-03-01T10:00:00Z", false)});
        server_hits_[older_.email] = {
            summary(older_, "INBOX", 1, "Invoice local", "billing@shop.example", "2024-03-01T10:00:00Z", false),
            summary(older_, "INBOX", 9, "Invoice old server", "billing@shop.example", "2024-01-01T10:00:00Z", true),
        };
        server_hits_[newer_.email] = {
            summary(newer_, "Archive", 4, "Invoice newest", "Billing@Shop.example", "2024-06-01T10:00:00Z", false),
            summary(newer_, "INBOX", 2, "Invoice middle", "billing@shop.example", "2024-04-01T10:00:00Z", false),
        };
    }

    std::vector<std::string> subjects(SearchQuery query) {
        auto found = runtime_.block_on(search_local_and_remote(store_, std::move(query), remote()));
        std::vector<std::string> out;
        for (const auto& m : found.messages) out.push_back(m.subject);
        return out;
    }
    std::string error(SearchQuery query) {
        try {
            runtime_.block_on(search_local_and_remote(store_, std::move(query), remote()));
            return "";
        } catch (const Error& e) {
            return e.full_message();
        }
    }
    // Per-account server errors come back in found.failures instead of being thrown.
    std::vector<std::string> failures(SearchQuery query) {
        auto found = runtime_.block_on(search_local_and_remote(store_, std::move(query), remote()));
        std::vector<std::string> out;
        for (const auto& e : found.failures) out.push_back(e.full_message());
        return out;
    }
    // Searches of different accounts may run at once, so calls_ is appended under mutex_, with -
    // for an absent mailbox; recording comes before the failure check.
    RemoteSearch remote() {
        return [this](Account account, std::string text, std::optional<std::string> mailbox,
                      std::size_t limit) -> asio::awaitable<std::vector<MailSummary>> {
            {
                std::lock_guard lk(mutex_);
                calls_.push_back(account.email + "|" + text + "|" + mailbox.value_or("-") + "|" + std::to_string(limit));
            }
            if (failing_.count(account.email)) throw Error("IMAP authentication rejected");
            // Hits are returned whatever the text, mailbox or limit, so any filtering or capping
            // seen in the results comes from search_local_and_remote.
            co_return server_hits_[account.email];
        };
    }
    SearchQuery query(std::string text, std::uint32_t limit = 50) {
        SearchQuery q;
        q.text = std::move(text);
        q.limit = limit;
        return q;
    }

    test::TempDir dir_{"pelso-remote-search-command"};
    Store store_;
    Account older_ = make_account("old@fastmail.com");
    Account newer_ = make_account("new@fastmail.com");
    std::map<std::string, std::vector<MailSummary>> server_hits_;
    std::set<std::string> failing_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
    // Declared last so it is destroyed first, before the members the search lambdas use.
    async::Runtime runtime_{async::Runtime::Options{4, 2}};
};

// Five summaries give four subjects: the catalog row and its server copy appear once, and all are
// ordered newest first by received time.
TEST_F(RemoteSearchCommand, LocalAndServerHitsAreMergedOnceNewestFirst) {
    EXPECT_THAT(subjects(query("invoice")),
                ElementsAre("Invoice newest", "Invoice middle", "Invoice local", "Invoice old server"));
    // The account calls may run in either order, hence the sort.
    std::sort(calls_.begin(), calls_.end());
    EXPECT_THAT(calls_, ElementsAre("new@fastmail.com|invoice|-|50", "old@fastmail.com|invoice|-|50"));
}

TEST_F(RemoteSearchCommand, TheQuerysFiltersAndLimitsApplyToServerHits) {
    auto unread = query("invoice");
    unread.unread_only = true;
    // unread_only drops the read uid 9 server hit.
    EXPECT_THAT(subjects(unread), ElementsAre("Invoice newest", "Invoice middle", "Invoice local"));

    auto from = query("invoice");
    from.from = "billing@shop";  // case significant on the server's hits
    EXPECT_THAT(subjects(from), ElementsAre("Invoice middle", "Invoice local", "Invoice old server"));

    // The limit applies after merging: 2 keeps the two newest overall, and 0 returns nothing.
    EXPECT_THAT(subjects(query("invoice", 2)), ElementsAre("Invoice newest", "Invoice middle"));
    EXPECT_TRUE(subjects(query("invoice", 0)).empty());

    calls_.clear();
    // A limit of 900 reaches the servers as 500, so the server-side limit is capped there.
    subjects(query("invoice", 900));
    EXPECT_THAT(calls_[0], ::testing::EndsWith("|500"));

    auto only_older = query("invoice");
    // account_ids narrows both sides: only older_'s server is asked.
    only_older.account_ids = {older_.id};
    calls_.clear();
    EXPECT_THAT(subjects(only_older), ElementsAre("Invoice local", "Invoice old server"));
    EXPECT_THAT(calls_, ElementsAre("old@fastmail.com|invoice|-|50"));
}

TEST_F(RemoteSearchCommand, ABlankQueryFailsAndAFailingAccountHidesNoOtherAccountsHits) {
    // A query of only spaces counts as blank and is rejected before any server is called.
    EXPECT_EQ(error(query("  ")), "remote search requires a non-empty query");
    EXPECT_TRUE(calls_.empty());

    failing_ = {older_.email};
    // With older_'s server failing, its catalog row still appears, but uid 9, known only to the
    // server, is gone.
    EXPECT_THAT(subjects(query("invoice")), ElementsAre("Invoice newest", "Invoice middle", "Invoice local"));
    EXPECT_THAT(failures(query("invoice")),
                ElementsAre("remote search failed for old@fastmail.com: IMAP authentication rejected"));
    failing_ = {older_.email, newer_.email};
    // Failures follow account order even though the two searches may finish in either order.
    EXPECT_THAT(failures(query("invoice")),
                ElementsAre("remote search failed for old@fastmail.com: IMAP authentication rejected",
                            "remote search failed for new@fastmail.com: IMAP authentication rejected"));
}

// The command prints the hits it has, names the failed account and exits with a failure.
TEST_F(RemoteSearchCommand, TheCommandPrintsTheOtherAccountsHitsAndFails) {
    // newer_ failing removes only its own server hits: older_'s catalog row and its server-only
    // uid 9 are both printed.
    failing_ = {newer_.email};
    SearchArgs args;
    args.query = "invoice";
    args.remote = true;
    ::testing::internal::CaptureStdout();
    std::string failure;
    try {
        runtime_.block_on(search_with(store_, args, false, remote()));
    } catch (const Error& e) {
        failure = e.full_message();
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, "remote search failed for new@fastmail.com: IMAP authentication rejected");
    EXPECT_THAT(printed, HasSubstr("Invoice local"));
    EXPECT_THAT(printed, HasSubstr("Invoice old server"));
    EXPECT_EQ(printed.find("Invoice newest"), std::string::npos);
}

// Only ErrorKind::not_found gets the not-found prefix; other errors read as a failed download,
// with the budget and undecodable codes turned into sentences.
TEST(AttachmentDownload, OnlyAMissingAttachmentIsNotFound) {
    struct Case {
        Error error;
        std::string shown;
    } cases[] = {
        {Error("attachment is not available for download", ErrorKind::not_found),
         "attachment not found: attachment is not available for download"},
        {Error("IMAP command timed out", ErrorKind::timeout), "could not download the attachment: IMAP command timed out"},
        {Error("mime_too_many_parts", ErrorKind::budget),
         "could not download the attachment: the message has more than 1000 MIME parts"},
        {Error("mime_content_undecodable"), "could not download the attachment: the attachment's content cannot be decoded"},
    };
    for (const auto& c : cases) EXPECT_EQ(attachment_download_failure(c.error).full_message(), c.shown);
}

// Each call waits 20 - n ms, so later inputs tend to finish first, yet the results keep input
// order; with nine inputs and a bound of 4 the peak of running calls is exactly 4.
TEST(BoundedOrdered, RunsAtMostTheBoundAtOnceAndKeepsInputOrder) {
    async::Runtime runtime{async::Runtime::Options{4, 2}};
    std::atomic<int> running{0}, peak{0};
    std::function<asio::awaitable<int>(int)> op = [&](int n) -> asio::awaitable<int> {
        int now = ++running;
        // Raises peak to now unless it already holds at least now; a failed compare_exchange_weak
        // reloads p and the loop retries.
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20 - n));
        co_await timer.async_wait(asio::use_awaitable);
        --running;
        co_return n * n;
    };
    auto results = runtime.block_on(run_bounded_ordered(std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, op));
    EXPECT_THAT(results, ElementsAre(1, 4, 9, 16, 25, 36, 49, 64, 81));
    EXPECT_EQ(peak.load(), 4);
    EXPECT_TRUE(runtime.block_on(run_bounded_ordered(std::vector<int>{}, 4, op)).empty());
}

}  // namespace
