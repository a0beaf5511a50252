#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include "pelso/storage/threading.hpp"

#include <algorithm>
#include <map>
#include <random>

using namespace pelso;
using namespace pelso::test;
using namespace std::chrono;

namespace {

// Counts every write of a thread key, so a test can tell a rebuild that wrote nothing.
void log_thread_writes(const StoreFixture& f) {
    f.exec("CREATE TABLE test_thread_writes(id TEXT)");
    f.exec("CREATE TRIGGER test_thread_write AFTER UPDATE OF thread_id ON messages BEGIN "
           "INSERT INTO test_thread_writes VALUES (NEW.id); END");
}

// Every row of the account as the whole-set computation reads it, in its order, with no stored key: the
// computation then names the key of every row.
std::map<std::string, std::string> whole_set_keys(const StoreFixture& f) {
    std::vector<ThreadRow> rows;
    {
        auto lease = store_pool(f.store).acquire();
        auto st = lease->prepare_uncached(
            "SELECT id, message_id, in_reply_to, reference_ids, subject, from_address, to_addresses, received_at "
            "FROM messages WHERE account_id = ? ORDER BY received_at, id");
        st.bind_all(f.account_text);
        while (st.step()) {
            ThreadRow r;
            r.id = st.get<std::string>(0);
            r.message_id = st.get<std::optional<std::string>>(1);
            r.in_reply_to = st.get<std::optional<std::string>>(2);
            r.reference_ids = st.get<std::optional<std::string>>(3);
            r.subject = st.get<std::string>(4);
            r.from_address = st.get<std::string>(5);
            r.to_addresses = st.get<std::string>(6);
            r.received_at = *parse_rfc3339(st.get<std::string>(7));
            rows.push_back(std::move(r));
        }
    }
    auto updates = compute_thread_key_updates(rows);
    EXPECT_EQ(updates.size(), rows.size());
    return {updates.begin(), updates.end()};
}

std::map<std::string, std::string> stored_keys(const StoreFixture& f) {
    std::map<std::string, std::string> out;
    auto lease = store_pool(f.store).acquire();
    auto st = lease->prepare_uncached("SELECT id, thread_id FROM messages WHERE account_id = ?");
    st.bind_all(f.account_text);
    while (st.step()) out.emplace(st.get<std::string>(0), st.get<std::string>(1));
    return out;
}

}  // namespace

TEST(ThreadRebuild, KeysAfterEachBatchEqualTheWholeSetComputation) {
    // A mailbox saved newest first in batches, as a first sync saves it, each row keyed by its own headers
    // as the sync writes it: replies reach the store before what they answer, answers to answers cite only
    // their parent, copies of a message sit in two mailboxes, some rows have no Message-ID, and some join
    // by a reply subject alone (the window and the participants decide). Dates and UIDs are not in the same
    // order. After every batch the rebuild leaves every key the whole-set computation names, and writes
    // only the keys that differ. Alone in the store, and beside another account holding copies of the same
    // mail (same identifiers, subjects, people and dates), which the account's keys never take in.
    for (const bool beside_other_account : {false, true}) {
        SCOPED_TRACE(beside_other_account ? "beside another account" : "alone");
        StoreFixture f;
        log_thread_writes(f);
        std::vector<MailSummary> theirs;
        const Uuid other = beside_other_account ? f.add_account() : Uuid::new_v4();
        std::mt19937 rng(7);
        auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
        const char* people[] = {"ann@x", "bob@x", "cid@x", "dee@x"};
        std::vector<MailSummary> mail;
        for (std::uint32_t i = 0; i < 160; ++i) {
            auto m = f.record(pick(8) == 0 ? "Archive" : "INBOX", i + 1);
            m.message_id = "<m" + std::to_string(i) + "@x>";
            m.subject = "Topic " + std::to_string(pick(12));
            m.from_address = people[pick(4)];
            m.to_addresses = people[pick(4)];
            // About six hours apart with up to a day of jitter; now and then a month's gap closes a window.
            m.received_at = sys_days{year{2024} / 1 / 1} + hours(6 * i + pick(24)) + days(i / 40 * 31);
            if (i > 0 && pick(3) == 0) {
                const auto& parent = mail[i - 1 - pick(std::min<std::uint32_t>(i, 12))];
                m.in_reply_to = parent.message_id;
                m.reference_ids = pick(2) ? parent.message_id : parent.reference_ids;
                m.subject = "Re: " + parent.subject;
            } else if (pick(4) == 0) {
                m.subject = "Re: " + m.subject;
            }
            if (pick(15) == 0) m.message_id.reset();
            if (pick(10) == 0 && i > 0) m.message_id = mail[i - 1 - pick(std::min<std::uint32_t>(i, 5))].message_id;
            if (m.mailbox == "Archive") m.uid = 1000 + i;
            m.id = stable_message_id(f.account, m.mailbox, static_cast<std::uint32_t>(m.uid));
            m.thread_id = thread_key_of(m.reference_ids, m.in_reply_to, m.message_id, m.id);
            if (beside_other_account && pick(3) == 0) {
                auto copy = m;
                copy.account_id = other.to_string();
                copy.id = stable_message_id(other, copy.mailbox, static_cast<std::uint32_t>(copy.uid));
                copy.thread_id = copy.id;
                theirs.push_back(std::move(copy));
            }
            mail.push_back(std::move(m));
        }
        if (beside_other_account) f.store.upsert_catalog_messages(theirs);
        std::size_t writes = 0;
        for (std::size_t end = mail.size(); end > 0;) {
            const std::size_t begin = end > 25 ? end - 25 : 0;
            f.store.upsert_catalog_messages({mail.begin() + static_cast<std::ptrdiff_t>(begin),
                                             mail.begin() + static_cast<std::ptrdiff_t>(end)});
            end = begin;
            const auto before = stored_keys(f);
            const auto expected = whole_set_keys(f);
            f.store.finish_threading_backfill(f.account);
            EXPECT_EQ(stored_keys(f), expected) << "after the batch from " << begin;
            for (const auto& [id, key] : expected) writes += before.at(id) != key;
            EXPECT_EQ(f.count("SELECT COUNT(*) FROM test_thread_writes"), static_cast<std::int64_t>(writes));
        }
        // The fixture has what it is for: threads of several rows, joined across batches.
        std::map<std::string, int> sizes;
        for (const auto& [id, key] : stored_keys(f)) ++sizes[key];
        EXPECT_GT(std::count_if(sizes.begin(), sizes.end(), [](const auto& s) { return s.second >= 4; }), 3);
        EXPECT_GT(writes, 20u);
        f.store.finish_threading_backfill(f.account);
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM test_thread_writes"), static_cast<std::int64_t>(writes));
    }
}

TEST(ThreadRebuild, WritesChangedKeysOnlyAndASecondRunNothing) {
    StoreFixture f;
    log_thread_writes(f);
    f.store.rebuild_threads_for_account(f.account_text);  // no rows: nothing to do
    auto root = f.record("INBOX", 1);
    root.message_id = "<Root@Example.com>";
    auto copy = f.record("Archive", 1);
    copy.message_id = " <root@example.com> ";
    auto reply = f.record("Sent", 2);
    reply.message_id = "<reply@example.com>";
    reply.reference_ids = "<ROOT@example.com>";
    auto alone = f.record("INBOX", 3);
    alone.message_id.reset();
    // Already keyed right: not written.
    alone.thread_id = alone.id;
    for (const auto& m : {root, copy, reply, alone}) f.persist(m);

    f.store.rebuild_threads_for_account(f.account_text);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE thread_id = 'root@example.com'"), 3);
    EXPECT_EQ(f.text("SELECT thread_id FROM messages WHERE uid = 3"), alone.id);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM test_thread_writes"), 3);

    f.store.rebuild_threads_for_account(f.account_text);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM test_thread_writes"), 3);

    // Other accounts are untouched; a list of records rebuilds each of their accounts.
    auto other = Uuid::new_v4();
    f.add_account(other);
    auto theirs = f.record_for(other, "INBOX", 1);
    theirs.message_id = "<Theirs@x>";
    f.persist(theirs);
    f.store.finish_threading_backfill(f.account);
    EXPECT_EQ(f.text("SELECT thread_id FROM messages WHERE id = ?", theirs.id), theirs.id);
    f.store.rebuild_threads_for_messages({theirs, root});
    EXPECT_EQ(f.text("SELECT thread_id FROM messages WHERE id = ?", theirs.id), "theirs@x");
    EXPECT_NO_THROW(f.store.rebuild_threads_for_messages({}));
}

TEST(ThreadRebuild, AnUnreadableRowFailsTheRebuildAndWritesNothing) {
    StoreFixture f;
    auto a = f.record("INBOX", 1);
    auto b = f.record("INBOX", 2);
    b.in_reply_to = a.message_id;
    f.persist(a);
    f.persist(b);
    f.exec("UPDATE messages SET received_at = 'not a date' WHERE uid = 1");
    EXPECT_THROW(f.store.rebuild_threads_for_account(f.account_text), Error);
    EXPECT_EQ(f.text("SELECT thread_id FROM messages WHERE uid = 2"), b.id);
}

// An older database whose messages lack the threading columns is threaded by the upgrade.
TEST(ThreadRebuild, UpgradeThreadsEveryAccountWhenThreadingColumnsWereMissing) {
    TempDir dir;
    auto path = dir.path() / "pelso.db";
    const std::string account = "0d6f9a1e-7c2b-4e3a-9f10-2b3c4d5e6f70";
    {
        db::Connection c(path.string(), {});
        c.exec("CREATE TABLE accounts (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, data TEXT NOT NULL, "
               "created_at TEXT NOT NULL)");
        c.exec("CREATE TABLE messages (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, mailbox TEXT NOT NULL, "
               "uid INTEGER NOT NULL, message_id TEXT, subject TEXT NOT NULL, from_name TEXT, from_address TEXT NOT "
               "NULL, to_addresses TEXT NOT NULL, received_at TEXT NOT NULL, snippet TEXT NOT NULL, body_text TEXT NOT "
               "NULL, is_read INTEGER NOT NULL DEFAULT 0, is_flagged INTEGER NOT NULL DEFAULT 0, has_attachments "
               "INTEGER NOT NULL DEFAULT 0, UNIQUE(account_id, mailbox, uid))");
        c.prepare_uncached("INSERT INTO accounts VALUES (?, 'a@example.com', '{}', '2024-01-01T00:00:00+00:00')")
            .bind_all(account)
            .run();
        struct Row {
            const char* id;
            const char* message_id;
            const char* subject;
            const char* from;
            const char* to;
            const char* at;
        } rows[] = {
            {"m1", "<Lunch@x>", "Lunch", "ann@x", "bob@x", "2024-01-01T10:00:00+00:00"},
            {"m2", "<other@x>", "Re: Lunch", "bob@x", "ann@x", "2024-01-02T10:00:00+00:00"},
            {"m3", "<Copy@x>", "Unrelated", "carl@x", "dan@x", "2024-01-03T10:00:00+00:00"},
            {"m4", "<copy@X>", "Unrelated", "carl@x", "dan@x", "2024-01-03T10:00:00+00:00"},
        };
        int uid = 0;
        for (const auto& r : rows)
            c.prepare_uncached("INSERT INTO messages(id, account_id, mailbox, uid, message_id, subject, from_address, "
                               "to_addresses, received_at, snippet, body_text) VALUES (?, ?, 'INBOX', ?, ?, ?, ?, ?, ?, "
                               "'', '')")
                .bind_all(r.id, account, ++uid, r.message_id, r.subject, r.from, r.to, r.at)
                .run();
        // The older full-text index, in step with its rows as that version kept it.
        c.exec("CREATE VIRTUAL TABLE messages_fts USING fts5(subject, from_name, from_address, to_addresses, "
               "body_text, content='messages', content_rowid='rowid')");
        c.exec("INSERT INTO messages_fts(messages_fts) VALUES ('rebuild')");
    }
    auto store = Store::open(path);
    auto lease = store_pool(store).acquire();
    auto st = lease->prepare_uncached("SELECT id, thread_id FROM messages ORDER BY id");
    std::map<std::string, std::string> keys;
    while (st.step()) keys[st.get<std::string>(0)] = st.get<std::string>(1);
    EXPECT_EQ(keys["m1"], "lunch@x");
    EXPECT_EQ(keys["m2"], "lunch@x");  // no threading headers were known: joined by its reply subject
    EXPECT_EQ(keys["m3"], "copy@x");
    EXPECT_EQ(keys["m4"], "copy@x");
}

// Stored times whose text order is not their time order (offsets from older stores) are threaded by the
// whole-set computation; the rows are read once more for it.
TEST(ThreadRebuild, TimesStoredOutOfOrderAreThreadedLikeTheWholeSet) {
    StoreFixture f;
    auto a = f.record("INBOX", 1);
    a.subject = "Lunch";
    a.message_id = "<a@x>";
    a.from_address = "ann@x";
    auto b = f.record("INBOX", 2);
    b.subject = "Lunch";
    b.message_id = "<b@x>";
    b.from_address = "ann@x";
    auto c = f.record("INBOX", 3);
    c.subject = "Re: Lunch";
    c.message_id.reset();
    c.from_address = "bob@x";
    c.to_addresses = "ann@x";
    for (const auto& m : {a, b, c}) f.persist(m);
    // In text order a, b, c; in time b (11:00 the day before) comes first.
    f.exec("UPDATE messages SET received_at = '2024-01-01T00:00:00+00:00' WHERE uid = 1");
    f.exec("UPDATE messages SET received_at = '2024-01-01T01:00:00+14:00' WHERE uid = 2");
    f.exec("UPDATE messages SET received_at = '2024-01-01T02:00:00+00:00' WHERE uid = 3");
    f.store.rebuild_threads_for_account(f.account_text);
    EXPECT_EQ(f.text("SELECT thread_id FROM messages WHERE uid = 1"), "a@x");
    EXPECT_EQ(f.text("SELECT thread_id FROM messages WHERE uid = 3"), "b@x");
}
