// `pelso search` as a program over a store written beforehand: text lines and JSON, the empty cases and
// the store's limit bounds.

#include "run_pelso.hpp"

#include "pelso/provider/provider.hpp"
#include "pelso/storage/store.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

using namespace pelso;

namespace fs = std::filesystem;

namespace {

class SearchProgram : public ::testing::Test {
protected:
    SearchProgram() {
        AccountDraft draft;
        draft.email = "ann@fastmail.com";
        account_ = std::move(draft).into_account(*provider::by_id("fastmail"));
        auto store = Store::open(data() / "pelso.db");
        store.save_account(account_);
        // Message 2's time, 2024-04-01T23:30 at -02:00, is 2024-04-02T01:30 in UTC, which is why
        // the text output below prints it as 2024-04-02. Its subject also carries a tab, and it is
        // the only message marked read.
        store.upsert_catalog_messages({message(1, "Invoice 7", "billing@shop.example", "2024-03-07T10:00:00Z", false),
                                       message(2, "Invoice 8\tpaid", "billing@shop.example", "2024-04-01T23:30:00-02:00",
                                               true),
                                       message(3, "Lunch", "bob@example.net", "2024-05-01T12:00:00Z", false)});
    }

    // Builds a catalogue row for uid in INBOX. The id comes from stable_message_id over the
    // account, mailbox and uid, so id(uid) below reproduces it. The thread id is the message id,
    // and the content state is headers_only, as a catalogue sync leaves it.
    MailSummary message(int uid, std::string subject, std::string from, std::string_view when, bool read) {
        MailSummary m;
        m.id = stable_message_id(account_.id, "INBOX", uid);
        m.account_id = account_.id.to_string();
        m.mailbox = "INBOX";
        m.uid = uid;
        m.thread_id = m.id;
        m.subject = std::move(subject);
        m.from_address = std::move(from);
        m.received_at = *parse_rfc3339(when);
        m.content_state = "headers_only";
        m.is_read = read;
        return m;
    }

    // Every run gets the scratch data directory explicitly. HOME points into the scratch tree, and
    // PELSO_DATA_DIR and PELSO_LOG are removed, so the test's own environment cannot redirect the
    // store or add log output to stderr.
    test::Finished pelso(std::vector<std::string> args) {
        args.insert(args.begin(), {"--data-dir", data().string()});
        return test::run_pelso(args,
                               {{"HOME", (dir_.path() / "home").string()},
                                {"PELSO_DATA_DIR", std::nullopt},
                                {"PELSO_LOG", std::nullopt}},
                               dir_.path());
    }
    fs::path data() const { return dir_.path() / "data"; }
    std::string id(int uid) const { return stable_message_id(account_.id, "INBOX", uid); }

    test::TempDir dir_{"pelso-search-program"};
    Account account_;
};

TEST_F(SearchProgram, TextModePrintsOneTabSeparatedLinePerMatchNewestFirst) {
    auto r = pelso({"search", "invoice"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The tab inside a subject would forge a column: it shows as U+FFFD.
    EXPECT_EQ(r.out, id(2) + "\t2024-04-02\tbilling@shop.example\tInvoice 8\xEF\xBF\xBDpaid\n" + id(1) +
                         "\t2024-03-07\tbilling@shop.example\tInvoice 7\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(SearchProgram, JsonModePrintsTheMessagesAsAPrettyArray) {
    // --unread drops message 2, the only read one, so exactly one invoice remains.
    auto r = pelso({"search", "invoice", "--unread", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto parsed = json::Json::parse(r.out);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0]["id"], id(1));
    EXPECT_EQ(parsed[0]["received_at"], "2024-03-07T10:00:00Z");
    EXPECT_FALSE(parsed[0].contains("unsubscribe_url"));
    // The prefix pins the layout: a bracket on its own line, then two spaces of indent per level.
    EXPECT_THAT(r.out, ::testing::StartsWith("[\n  {\n    \"id\": \""));
}

TEST_F(SearchProgram, NoMatchPrintsNothingInTextAndAnEmptyArrayInJson) {
    auto text = pelso({"search", "receipt"});
    auto json = pelso({"search", "receipt", "--json"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "[]\n");
}

TEST_F(SearchProgram, APageLongerThanAnOutputBufferIsPrintedWhole) {
    // 300 more invoices, a day apart, of subjects long enough that the page runs past any stdio buffer.
    std::vector<MailSummary> more;
    // Each message is built with this timestamp and then moved forward by i days, giving dates
    // from 2020-01-01 for i = 0 up to 2020-10-26 for i = 299.
    const Timestamp first = *parse_rfc3339("2020-01-01T08:00:00Z");
    for (int i = 0; i < 300; ++i) {
        more.push_back(message(100 + i, "Invoice " + std::to_string(i) + " " + std::string(60, 'x'),
                               "billing@shop.example", "2020-01-01T08:00:00Z", false));
        more.back().received_at = first + std::chrono::days(i);
    }
    Store::open(data() / "pelso.db").upsert_catalog_messages(more);

    // A limit of 500 covers all 302 invoices, the two from the constructor and the 300 added here,
    // so the whole page comes back.
    auto r = pelso({"search", "invoice", "--limit", "500"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = id(2) + "\t2024-04-02\tbilling@shop.example\tInvoice 8\xEF\xBF\xBDpaid\n" + id(1) +
                           "\t2024-03-07\tbilling@shop.example\tInvoice 7\n";
    // Expected order is newest first: the two 2024 invoices, then the 2020 ones from i = 299 down
    // to 0.
    for (int i = 299; i >= 0; --i) {
        // The date column is the UTC calendar day, reached by flooring the timestamp to whole days
        // and printing it as YYYY-MM-DD.
        const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(first + std::chrono::days(i))};
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(day.year()),
                      static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
        expected += id(100 + i) + "\t" + date + "\tbilling@shop.example\tInvoice " + std::to_string(i) + " " +
                    std::string(60, 'x') + "\n";
    }
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

TEST_F(SearchProgram, TheLimitIsBoundedByTheStore) {
    // An empty query matches every message. A limit of 0 still returns one row, the newest (Lunch,
    // 2024-05-01), so the store raises a zero limit rather than rejecting it. A limit of 900 is
    // accepted, but only the two billing@ messages match.
    auto zero = pelso({"search", "", "--limit", "0"});
    EXPECT_EQ(zero.out, id(3) + "\t2024-05-01\tbob@example.net\tLunch\n");
    auto from = pelso({"search", "", "--from", "billing@", "--limit", "900"});
    EXPECT_EQ(std::count(from.out.begin(), from.out.end(), '\n'), 2);
}

}  // namespace
