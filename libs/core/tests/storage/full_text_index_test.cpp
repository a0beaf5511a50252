#include "store_fixture.hpp"

#include "storage/schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pelso;
using namespace pelso::test;

namespace {

std::vector<std::int64_t> hits(const StoreFixture& f, const std::string& query) {
    auto lease = store_pool(f.store).acquire();
    auto st = lease->prepare_uncached("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ? ORDER BY rowid");
    st.bind(1, query);
    std::vector<std::int64_t> out;
    while (st.step()) out.push_back(st.get_int64(0));
    return out;
}

// Fails when the index and the rows it indexes disagree.
void check_index_matches_rows(const StoreFixture& f) {
    EXPECT_NO_THROW(f.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)"));
}

void persist_sample(StoreFixture& f) {
    for (std::uint32_t uid = 1; uid <= 6; ++uid) {
        auto m = f.record("INBOX", uid);
        m.subject = uid % 2 ? "Quarterly invoice" : "Lunch plans";
        m.snippet = "body word" + std::to_string(uid);
        if (uid > 1) m.reference_ids = "<1.INBOX@example.com>";
        f.persist(m);
    }
}

}  // namespace

// Flag, thread and category updates leave the index untouched (no segment is written), while an update
// of indexed text re-indexes the row; the index always agrees with the rows.
TEST(FullTextIndex, OnlyUpdatesOfIndexedColumnsReindex) {
    StoreFixture f;
    persist_sample(f);
    const auto invoice = hits(f, "invoice");
    ASSERT_EQ(invoice.size(), 3u);
    const auto segments = f.count("SELECT COUNT(*) FROM messages_fts_data");

    f.exec("UPDATE messages SET is_read = 1, is_flagged = 1, category = 'updates'");
    f.store.rebuild_threads_for_account(f.account_text);
    EXPECT_EQ(f.count("SELECT COUNT(DISTINCT thread_id) FROM messages"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages_fts_data"), segments);
    EXPECT_EQ(hits(f, "invoice"), invoice);
    check_index_matches_rows(f);

    auto changed = f.record("INBOX", 1);
    changed.subject = "Renamed receipt";
    f.persist(changed);
    f.exec("UPDATE messages SET snippet = 'fresh text' WHERE uid = 2");
    EXPECT_EQ(hits(f, "invoice").size(), 2u);
    EXPECT_EQ(hits(f, "receipt").size(), 1u);
    EXPECT_EQ(hits(f, "fresh").size(), 1u);
    EXPECT_TRUE(hits(f, "word2").empty());
    check_index_matches_rows(f);
}

// A store made while the update trigger fired on every column gets the narrow one on its next open,
// with the same index and search hits.
TEST(FullTextIndex, AnOlderUpdateTriggerIsReplacedOnOpen) {
    std::vector<std::int64_t> before;
    TempDir keep{"pelso-fts-upgrade"};
    {
        StoreFixture f;
        persist_sample(f);
        f.exec("DROP TRIGGER messages_au");
        f.exec(R"(CREATE TRIGGER messages_au AFTER UPDATE ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, subject, from_name, from_address, to_addresses, snippet)
    VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_address, old.to_addresses, old.snippet);
    INSERT INTO messages_fts(rowid, subject, from_name, from_address, to_addresses, snippet)
    VALUES (new.rowid, new.subject, new.from_name, new.from_address, new.to_addresses, new.snippet);
END)");
        before = hits(f, "invoice OR lunch");
        ASSERT_EQ(before.size(), 6u);
        // Everything in the main file, so a copy of the directory is the whole store.
        f.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        std::filesystem::copy(f.dir.path(), keep.path() / "data", std::filesystem::copy_options::recursive);
    }
    auto reopened = Store::open(keep.path() / "data" / "pelso.db");
    auto lease = store_pool(reopened).acquire();
    auto st = lease->prepare_uncached("SELECT sql FROM sqlite_master WHERE name = 'messages_au'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_text(0), schema::kFinalFullTextTriggers[2]);
    auto search = lease->prepare_uncached(
        "SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'invoice OR lunch' ORDER BY rowid");
    std::vector<std::int64_t> after;
    while (search.step()) after.push_back(search.get_int64(0));
    EXPECT_EQ(after, before);
    EXPECT_NO_THROW(lease->exec("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)"));
}
