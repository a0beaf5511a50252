/*
 * Exercises the store's mailbox snapshot lifecycle: opening a generation, staging inventory pages,
 * staging replacement records or exclusions for those UIDs, and then discarding or publishing it.
 * Opening a generation returns a token, and every later call is keyed by account, mailbox and that
 * token. Inventory has to be staged before records or exclusions can name its UIDs. Publishing
 * rewrites the mailbox's rows, flags, dependents and catalog state and clears the staging tables,
 * after which the token is rejected. SnapshotFixture adds default arguments and raw SQL helpers on
 * top of StoreFixture.
 */
#include "store_fixture.hpp"
#include "support/error_of.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

using namespace pelso;
using namespace pelso::test;
using pelso::test::error_of;
using ::testing::HasSubstr;

namespace {

// Builds an inventory page that gives every listed UID the same read and flagged bits, keeping the
// list's order and any repeats.
std::vector<StagedSnapshotItem> items(std::initializer_list<std::uint32_t> uids, bool read = false,
                                      bool flagged = false) {
    std::vector<StagedSnapshotItem> out;
    for (auto uid : uids) out.push_back({uid, read, flagged});
    return out;
}

// Fixture whose defaults describe INBOX with UIDVALIDITY 9, EXISTS 3, UIDNEXT 4 and HIGHESTMODSEQ
// 100; the staging helpers default to INBOX as well.
struct SnapshotFixture : StoreFixture {
    // Takes the remote name last so tests can omit it, then passes it to the store in third
    // position, ahead of UIDVALIDITY.
    std::string begin(std::string_view mailbox = "INBOX", std::uint32_t uid_validity = 9, std::uint32_t exists = 3,
                      std::optional<std::uint32_t> uid_next = 4, std::optional<std::uint64_t> modseq = 100,
                      std::string_view remote = "INBOX") {
        // Returns the generation token; calling again with an unchanged identity gives back the
        // same token.
        return store.begin_mailbox_snapshot(account, mailbox, remote, uid_validity, exists, uid_next, modseq);
    }
    std::vector<std::uint32_t> staged(const std::string& generation, std::string_view mailbox = "INBOX") {
        // Returns the staged UIDs of the generation; the tests expect them highest first with no
        // repeats.
        return store.staged_mailbox_snapshot_uids(account, mailbox, generation);
    }
    std::vector<std::uint32_t> without_outcome(const std::string& generation, std::string_view mailbox = "INBOX") {
        // Returns the staged UIDs that have neither a staged record nor an exclusion outcome; the
        // tests expect them highest first.
        return store.staged_mailbox_snapshot_uids_without_replacement_outcome(account, mailbox, generation);
    }
    // Everything that hangs on a row: a cached body, a starred copy with metadata, a fetch claim.
    void dependents(const std::string& id) const {
        // Every row is keyed by the given message id, so a test can check later whether a finalize
        // kept or removed that row's dependents.
        exec("INSERT INTO message_content_cache(message_id, content_state, body_text, attachments_json, byte_size, "
             "last_accessed) VALUES (?, 'complete', 'cached', '[]', 6, 1)",
             id);
        exec("INSERT INTO starred_message_bodies(message_id, body_text, attachment_presentation_version, cached_at) "
             "VALUES (?, 'starred', 3, '2024-01-01T00:00:00+00:00')",
             id);
        // The attachment row's own id is the message id plus ":a", which keeps it unique per
        // message.
        exec("INSERT INTO starred_attachment_metadata(id, message_id, filename, mime_type, size_bytes) VALUES (?, ?, "
             "'f', 't', 1)",
             id + ":a", id);
        // A fetch claim, so that finalize tests can see whether claims on removed rows go away.
        exec("INSERT INTO message_content_fetches(message_id, claimed_at, claim_owner) VALUES (?, "
             "'2024-01-01T00:00:00+00:00', 'owner')",
             id);
    }
    // Records a failed fetch for one UID under the fixture's account; staging and finalize are
    // expected to clear some of these rows.
    void failure(std::string_view mailbox, std::int64_t uid) const {
        exec("INSERT INTO mailbox_sync_failures(account_id, mailbox, uid, stage, error, updated_at) VALUES (?, ?, ?, "
             "'fetch', 'boom', '2024-01-01T00:00:00+00:00')",
             account_text, mailbox, uid);
    }
    // Counts the whole table across all accounts and mailboxes; the name is pasted into the SQL,
    // so only literal table names belong here.
    std::int64_t rows(std::string_view table) const { return count("SELECT COUNT(*) FROM " + std::string(table)); }
};

}  // namespace

// A generation's identity is made of mailbox, remote name, UIDVALIDITY, EXISTS and UIDNEXT;
// HIGHESTMODSEQ is not part of it.
TEST(Snapshots, BeginResumesTheSameIdentityAndReplacesAnyOther) {
    SnapshotFixture f;
    auto g = f.begin();
    f.store.stage_mailbox_snapshot_page(f.account, "INBOX", g, items({1, 2, 3}));
    f.store.stage_mailbox_snapshot_message_page(f.account, "INBOX", g, {f.record("INBOX", 2)});
    f.store.stage_mailbox_snapshot_excluded_uids(f.account, "INBOX", g, {3});

    // Same identity, another HIGHESTMODSEQ: resumed, inventory emptied, records and outcomes kept.
    EXPECT_EQ(f.begin("INBOX", 9, 3, 4, 200), g);
    // Resuming keeps the token but stores the new HIGHESTMODSEQ, 200 here.
    EXPECT_EQ(f.text("SELECT highest_modseq FROM mailbox_snapshot_generations"), "200");
    // Resuming empties the inventory, so each page has to be staged again.
    EXPECT_TRUE(f.staged(g).empty());
    // The record staged for UID 2 survives the resume.
    EXPECT_EQ(f.rows("mailbox_snapshot_messages"), 1);
    f.store.stage_mailbox_snapshot_page(f.account, "INBOX", g, items({1, 2, 3}));
    // After UIDs 1, 2 and 3 are staged again, 2 still has its record and 3 its exclusion, so only
    // 1 lacks an outcome. This shows the outcomes were kept.
    EXPECT_EQ(f.without_outcome(g), (std::vector<std::uint32_t>{1}));
    // An absent HIGHESTMODSEQ also resumes the generation.
    EXPECT_EQ(f.begin("INBOX", 9, 3, 4, std::nullopt), g);

    // Each row changes exactly one field from the row before it, so every iteration tests a single
    // change against the previous generation.
    struct Change {
        const char* what;
        std::uint32_t uid_validity, exists;
        std::optional<std::uint32_t> uid_next;
        const char* remote;
    } changes[] = {
        {"UIDNEXT absent", 9, 3, std::nullopt, "INBOX"},
        {"UIDNEXT present again", 9, 3, 4, "INBOX"},
        {"EXISTS", 9, 4, 4, "INBOX"},
        {"UIDVALIDITY", 10, 4, 4, "INBOX"},
        {"remote name case", 10, 4, 4, "Inbox"},
    };
    // Each iteration compares against the generation the previous iteration opened.
    std::string previous = g;
    for (const auto& c : changes) {
        // Stages UID 7 under the current generation so there is something for the replacement to
        // clear.
        f.store.stage_mailbox_snapshot_page(f.account, "INBOX", previous, items({7}));
        // HIGHESTMODSEQ is 1 in every call. In the last case only the remote name's letter case
        // differs from the previous row.
        auto next = f.begin("INBOX", c.uid_validity, c.exists, c.uid_next, 1, c.remote);
        EXPECT_NE(next, previous) << c.what;
        // The old generation is replaced, not kept beside the new one.
        EXPECT_EQ(f.rows("mailbox_snapshot_generations"), 1) << c.what;
        EXPECT_EQ(f.rows("mailbox_snapshot_items"), 0) << c.what;
        EXPECT_EQ(f.rows("mailbox_snapshot_messages"), 0) << c.what;
        EXPECT_EQ(f.rows("mailbox_snapshot_replacement_outcomes"), 0) << c.what;
        // Once replaced, the old token is rejected by reads as well as writes.
        EXPECT_EQ(error_of([&] { f.staged(previous); }), "mailbox snapshot generation is not active") << c.what;
        previous = next;
    }
    // Another mailbox has its own generation.
    f.begin("Archive");
    // INBOX and Archive each hold one generation, so the count is 2.
    EXPECT_EQ(f.rows("mailbox_snapshot_generations"), 2);

    // A fresh random id that was never inserted as an account.
    auto missing = Uuid::new_v4();
    // Both optionals are empty; the account check fails before anything else is looked at.
    EXPECT_EQ(error_of([&] { f.store.begin_mailbox_snapshot(missing, "INBOX", "INBOX", 1, 0, {}, {}); }),
              "account does not exist");
    // A removed account gives a different message from an unknown one.
    f.remove_account(f.account);
    EXPECT_EQ(error_of([&] { f.begin(); }), "account was removed");
}

TEST(Snapshots, StagingRules) {
    SnapshotFixture f;
    auto g = f.begin();
    EXPECT_TRUE(f.staged(g).empty());

    // UID 0 anywhere in the page rejects the call.
    EXPECT_EQ(error_of([&] { f.store.stage_mailbox_snapshot_page(f.account, "INBOX", g, items({5, 0, 9})); }),
              "mailbox snapshot contains UID 0");
    // UIDs 5 and 9 from the rejected page were not staged either, so a page is applied whole or
    // not at all.
    EXPECT_TRUE(f.staged(g).empty());

    f.store.stage_mailbox_snapshot_page(f.account, "INBOX", g, items({5, 9}, false, false));
    // UID 9 is staged again with both flags set, and UID 11 is new.
    f.store.stage_mailbox_snapshot_page(f.account, "INBOX", g, items({9, 11}, true, true));
    // The overlapping pages merge into {11, 9, 5}, highest first, with 9 listed once.
    EXPECT_EQ(f.staged(g), (std::vector<std::uint32_t>{11, 9, 5}));
    // Concatenating the two 0/1 columns gives "11", which shows the later page's flags replaced
    // the earlier ones for UID 9.
    EXPECT_EQ(f.text("SELECT is_read || is_flagged FROM mailbox_snapshot_items WHERE uid = 9"), "11");

    // A page with one record for an unstaged UID stages none of its records.
    EXPECT_EQ(error_of([&] {
                  // UID 7 was never staged. UID 5 is valid, yet it is rejected along with 7, as
                  // the next check shows.
                  f.store.stage_mailbox_snapshot_message_page(f.account, "INBOX", g,
                                                              {f.record("INBOX", 5), f.record("INBOX", 7)});
              }),
              "replacement message UID is absent from the snapshot");
    EXPECT_EQ(f.rows("mailbox_snapshot_messages"), 0);
    // A record from Sent is refused even though UID 5 is staged in INBOX.
    EXPECT_EQ(error_of([&] { f.store.stage_mailbox_snapshot_message_page(f.account, "INBOX", g, {f.record("Sent", 5)}); }),
              "snapshot replacement message does not match the requested account or mailbox");

    // Staged records and exclusions replace each other and clear recorded failures.
    f.failure("INBOX", 5);
    f.failure("INBOX", 9);
    // Staging the record for UID 5 deletes UID 5's failure row and leaves UID 9's.
    f.store.stage_mailbox_snapshot_message_page(f.account, "INBOX", g, {f.record("INBOX", 5)});
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM mailbox_sync_failures WHERE uid = 5"), 0);
    // Excluding 5 removes its staged record and turns its outcome into "excluded". Excluding 9
    // clears 9's failure.
    f.store.stage_mailbox_snapshot_excluded_uids(f.account, "INBOX", g, {5, 9});
    EXPECT_EQ(f.rows("mailbox_snapshot_messages"), 0);
    EXPECT_EQ(f.rows("mailbox_sync_failures"), 0);
    EXPECT_EQ(f.text("SELECT outcome FROM mailbox_snapshot_replacement_outcomes WHERE uid = 5"), "excluded");
    // Staging a record again turns UID 5's outcome back to "message".
    f.store.stage_mailbox_snapshot_message_page(f.account, "INBOX", g, {f.record("INBOX", 5)});
    EXPECT_EQ(f.text("SELECT outcome FROM mailbox_snapshot_replacement_outcomes WHERE uid = 5"), "message");
    // UID 5 has a record and 9 an exclusion, which leaves 11 as the only UID without an outcome.
    EXPECT_EQ(f.without_outcome(g), (std::vector<std::uint32_t>{11}));
    // The staged JSON never carries the unsubscribe URL.
    EXPECT_THAT(*f.text("SELECT message_json FROM mailbox_snapshot_messages"), ::testing::Not(HasSubstr("unsubscribe_url")));

    // The check for UID 0 rejects the whole list, 11 included.
    EXPECT_EQ(error_of([&] { f.store.stage_mailbox_snapshot_excluded_uids(f.account, "INBOX", g, {11, 0}); }),
              "snapshot excluded outcome contains UID 0");
    // UID 12 is not in the inventory, so the valid 11 is not excluded either.
    EXPECT_EQ(error_of([&] { f.store.stage_mailbox_snapshot_excluded_uids(f.account, "INBOX", g, {11, 12}); }),
              "excluded replacement UID is absent from the snapshot");
    // After both failed calls, UID 11 still has no outcome.
    EXPECT_EQ(f.without_outcome(g), (std::vector<std::uint32_t>{11}));
    // An empty exclusion list is accepted and changes nothing.
    EXPECT_NO_THROW(f.store.stage_mailbox_snapshot_excluded_uids(f.account, "INBOX", g, {}));

    // Writes a UID one above the largest 32-bit unsigned value straight into the table, past the
    // staging checks.
    f.exec("INSERT INTO mailbox_snapshot_items(account_id, mailbox, generation, uid, is_read, is_flagged, created_at, "
           "updated_at) VALUES (?, 'INBOX', ?, 4294967296, 0, 0, 'x', 'x')",
           f.account_text, g);
    // Both readers check each stored UID against the 32-bit range and fail instead of truncating
    // it.
    EXPECT_EQ(error_of([&] { f.staged(g); }), "staged mailbox UID is invalid");
    EXPECT_EQ(error_of([&] { f.without_outcome(g); }), "staged mailbox UID is invalid");

    // Discarding removes the inventory and the outcomes and ends the generation.
    f.store.discard_mailbox_snapshot(f.account, "INBOX", g);
    EXPECT_EQ(f.rows("mailbox_snapshot_items"), 0);
    EXPECT_EQ(f.rows("mailbox_snapshot_replacement_outcomes"), 0);
    // Once discarded, the generation rejects inventory pages.
    EXPECT_EQ(error_of([&] { f.store.stage_mailbox_snapshot_page(f.account, "INBOX", g, items({1})); }),
              "mailbox snapshot generation is not active");
    // Even an empty record page checks that the generation is active.
    EXPECT_EQ(error_of([&] { f.store.stage_mailbox_snapshot_message_page(f.account, "INBOX", g, {}); }),
              "mailbox snapshot generation is not active");
    // Exclusions report the UID as absent instead of the generation as inactive.
    EXPECT_EQ(error_of([&] { f.store.stage_mailbox_snapshot_excluded_uids(f.account, "INBOX", g, {5}); }),
              "excluded replacement UID is absent from the snapshot");
    // Discarding a token that was never issued is not an error.
    EXPECT_NO_THROW(f.store.discard_mailbox_snapshot(f.account, "INBOX", "unknown"));
}

// A page is written several rows to a statement: a page longer than one statement, ending in a shorter
// one, stages every UID with its flags, and a UID given twice in a page (across statements, and within
// one) keeps its last flags, as rows written one after another would.
TEST(Snapshots, ALongPageIsStagedWholeAndARepeatedUidKeepsItsLastFlags) {
    // EXISTS is set to 250 to match the page's distinct UIDs.
    SnapshotFixture f;
    auto g = f.begin("INBOX", 9, 250);
    std::vector<StagedSnapshotItem> page;
    // Even UIDs are read and multiples of 5 are flagged.
    for (std::uint32_t uid = 1; uid <= 250; ++uid) page.push_back({uid, uid % 2 == 0, uid % 5 == 0});
    // UID 7 repeats with both flags set; on its first appearance it was odd and not a multiple of
    // 5, so both flags flip.
    page.push_back({7, true, true});     // first written in the first statement
    // UID 240 repeats with both flags clear; it is even and a multiple of 5, so both flags flip.
    page.push_back({240, false, false});  // first written in the last one, which this one shares
    f.store.stage_mailbox_snapshot_page(f.account, "INBOX", g, page);

    std::vector<std::uint32_t> descending;
    for (std::uint32_t uid = 250; uid >= 1; --uid) descending.push_back(uid);
    // The 252 entries collapse to 250 distinct UIDs, listed highest first.
    EXPECT_EQ(f.staged(g), descending);
    // There are 125 even UIDs; UID 7 adds one read row and 240 removes one, which leaves 125.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM mailbox_snapshot_items WHERE is_read = 1"), 125);
    // There are 50 multiples of 5; UID 7 adds one flagged row and 240 removes one, which leaves
    // 50.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM mailbox_snapshot_items WHERE is_flagged = 1"), 50);
    EXPECT_EQ(f.text("SELECT is_read || is_flagged FROM mailbox_snapshot_items WHERE uid = 7"), "11");
    EXPECT_EQ(f.text("SELECT is_read || is_flagged FROM mailbox_snapshot_items WHERE uid = 240"), "00");
    // UID 10 appears once, is even and a multiple of 5, and keeps "11".
    EXPECT_EQ(f.text("SELECT is_read || is_flagged FROM mailbox_snapshot_items WHERE uid = 10"), "11");
    // All rows of the page share one account, mailbox, generation and pair of timestamps.
    EXPECT_EQ(f.count("SELECT COUNT(DISTINCT account_id || mailbox || generation || created_at || updated_at) FROM "
                      "mailbox_snapshot_items"),
              1);
}

TEST(Snapshots, StagedOverSeveralPagesResumedAfterARestartAndFinalized) {
    TempDir dir;
    // A database file on disk, so a second Store can reopen the same data.
    auto path = dir.path() / "pelso.db";
    const Uuid account = Uuid::new_v4();
    // Builds a headers-only INBOX record with the stable id for the UID, its own id as thread, and
    // a receive time offset by the UID.
    auto record = [&](std::uint32_t uid) {
        MailSummary m;
        m.id = stable_message_id(account, "INBOX", uid);
        m.account_id = account.to_string();
        m.mailbox = "INBOX";
        m.uid = uid;
        m.thread_id = m.id;
        m.subject = "Message " + std::to_string(uid);
        m.from_address = "a@example.com";
        m.to_addresses = "b@example.com";
        m.received_at = from_unix_seconds(1'700'000'000 + uid);
        m.content_state = "headers_only";
        return m;
    };
    std::string generation;
    {
        // This Store lives only inside the block; closing it stands for the process exiting
        // partway through.
        auto store = Store::open(path);
        // Inserts the account row directly because this test does not use the fixture.
        store_pool(store).acquire()->prepare_uncached(
                "INSERT INTO accounts(id, email, data, created_at) VALUES (?, 'x@example.com', '{}', "
                "'2024-01-01T00:00:00+00:00')")
            .bind_all(account.to_string())
            .run();
        // UIDVALIDITY 5, EXISTS 30, UIDNEXT 31, HIGHESTMODSEQ 77.
        generation = store.begin_mailbox_snapshot(account, "INBOX", "INBOX", 5, 30, 31, 77);
        for (std::uint32_t page = 0; page < 3; ++page) {
            std::vector<StagedSnapshotItem> inventory;
            // Three pages of ten UIDs, 1 to 10, 11 to 20 and 21 to 30, with even UIDs read.
            for (std::uint32_t uid = page * 10 + 1; uid <= page * 10 + 10; ++uid) inventory.push_back({uid, uid % 2 == 0, false});
            store.stage_mailbox_snapshot_page(account, "INBOX", generation, inventory);
        }
        // Records for the newest ten fetched before the process went away.
        auto missing = store.staged_mailbox_snapshot_uids_without_replacement_outcome(account, "INBOX", generation);
        // No outcomes have been staged yet, so all 30 UIDs are missing, with 30 first.
        ASSERT_EQ(missing.size(), 30u);
        EXPECT_EQ(missing.front(), 30u);
        std::vector<MailSummary> newest;
        // The first ten missing UIDs, 30 down to 21, get records.
        for (std::size_t i = 0; i < 10; ++i) newest.push_back(record(missing[i]));
        store.stage_mailbox_snapshot_message_page(account, "INBOX", generation, newest);
    }
    auto store = Store::open(path);
    // Same identity with HIGHESTMODSEQ 78: the generation resumes, its inventory is emptied and
    // the records for 21 to 30 stay.
    EXPECT_EQ(store.begin_mailbox_snapshot(account, "INBOX", "INBOX", 5, 30, 31, 78), generation);
    for (std::uint32_t page = 0; page < 3; ++page) {
        std::vector<StagedSnapshotItem> inventory;
        // The new inventory marks every UID read and flags only UID 1; these flags are the ones
        // published.
        for (std::uint32_t uid = page * 10 + 1; uid <= page * 10 + 10; ++uid) inventory.push_back({uid, true, uid == 1});
        store.stage_mailbox_snapshot_page(account, "INBOX", generation, inventory);
    }
    auto missing = store.staged_mailbox_snapshot_uids_without_replacement_outcome(account, "INBOX", generation);
    // Only UIDs 20 down to 1 still lack an outcome.
    ASSERT_EQ(missing.size(), 20u);
    EXPECT_EQ(missing.front(), 20u);
    std::vector<MailSummary> rest;
    for (auto uid : missing)
        if (uid != 13) rest.push_back(record(uid));
    store.stage_mailbox_snapshot_message_page(account, "INBOX", generation, rest);
    store.stage_mailbox_snapshot_excluded_uids(account, "INBOX", generation, {13});

    // The mailbox had no rows before, so the finalize deletes nothing and returns 0.
    EXPECT_EQ(store.finalize_mailbox_snapshot_with_staged_replacements(account, "INBOX", generation), 0u);
    auto uids = store.mailbox_uids(account, "INBOX");
    // 30 staged UIDs minus the excluded 13 leaves 29.
    EXPECT_EQ(uids.size(), 29u);
    EXPECT_FALSE(uids.count(13));
    auto first = store.message(stable_message_id(account, "INBOX", 1));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_read);  // the server's flags from the last inventory
    EXPECT_TRUE(first->is_flagged);
    auto state = store.mailbox_catalog_state(account, "INBOX");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->historical_complete);
    EXPECT_EQ(state->remote_total, 30);
    EXPECT_EQ(state->uid_next, 31);
    // The published HIGHESTMODSEQ is the resumed value, 78, read back as text.
    EXPECT_EQ(state->highest_modseq, "78");
}

TEST(Snapshots, PlainFinalizeAppliesFlagsAndMembership) {
    SnapshotFixture f;
    // UIDs 2, 3 and 4 are stored unread, only 3 is flagged, and each has the full set of
    // dependents.
    for (std::uint32_t uid : {2u, 3u, 4u}) {
        auto m = f.record("INBOX", uid);
        m.is_read = false;
        m.is_flagged = uid == 3;
        f.persist(m);
        f.dependents(m.id);
    }
    // Row 3 answers row 2 by subject alone; the thread is formed by the rebuild after the commit.
    f.exec("UPDATE messages SET subject = 'Plans' WHERE uid = 2");
    // No mailbox filter is needed here because only INBOX rows exist until the Archive row is
    // persisted below.
    f.exec("UPDATE messages SET subject = 'Re: Plans', message_id = NULL WHERE uid = 3");
    // Failures for INBOX 3 and 4, plus Archive 4, which must survive the INBOX finalize.
    f.failure("INBOX", 3);
    f.failure("INBOX", 4);
    f.failure("Archive", 4);
    // The same UID in another mailbox, flagged: nothing of the INBOX snapshot touches it or its copies.
    auto archived = f.record("Archive", 3);
    // Archive UID 3 is stored unread and flagged, so the INBOX inventory's flags for UID 3 would
    // visibly differ.
    archived.is_read = false;
    archived.is_flagged = true;
    f.persist(archived);
    f.dependents(archived.id);

    // EXISTS 3, UIDNEXT 4 and HIGHESTMODSEQ 100 become the catalog state checked below.
    auto g = f.begin("INBOX", 9, 3, 4, 100);
    // UID 1 has no stored row, 2 becomes read and flagged, 3 read and unflagged, and 4 is left
    // out.
    f.store.stage_mailbox_snapshot_page(f.account, "INBOX", g, {{1, true, false}, {2, true, true}, {3, true, false}});
    // Only UID 4 is deleted, so the count is 1.
    EXPECT_EQ(f.store.finalize_mailbox_snapshot(f.account, "INBOX", g), 1u);

    // A plain finalize does not create a row for UID 1, because it only has an inventory entry and
    // no record.
    EXPECT_EQ(f.store.mailbox_uids(f.account, "INBOX"), (std::set<std::uint32_t>{2, 3}));
    auto id2 = stable_message_id(f.account, "INBOX", 2), id3 = stable_message_id(f.account, "INBOX", 3),
         id4 = stable_message_id(f.account, "INBOX", 4);
    EXPECT_EQ(f.text("SELECT is_read || is_flagged FROM messages WHERE id = ?", id2), "11");
    EXPECT_EQ(f.text("SELECT is_read || is_flagged FROM messages WHERE id = ?", id3), "10");
    // Flagged now: the cached body goes, the starred copy stays. Unflagged: the starred copy goes.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM message_content_cache WHERE message_id = ?", id2), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM starred_message_bodies WHERE message_id = ?", id2), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM message_content_cache WHERE message_id = ?", id3), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM starred_message_bodies WHERE message_id = ?", id3), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM starred_attachment_metadata WHERE message_id = ?", id3), 0);
    // The deleted row for UID 4 loses all four kinds of dependents, its fetch claim included.
    for (const char* table : {"message_content_cache", "starred_message_bodies", "starred_attachment_metadata",
                              "message_content_fetches"})
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM " + std::string(table) + " WHERE message_id = ?", id4), 0) << table;
    EXPECT_EQ(f.text("SELECT is_read || is_flagged FROM messages WHERE id = ?", archived.id), "01");
    for (const char* table : {"message_content_cache", "starred_message_bodies", "starred_attachment_metadata"})
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM " + std::string(table) + " WHERE message_id = ?", archived.id), 1)
            << table;
    // One of the two INBOX failures is gone and one remains; the Archive failure is untouched.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM mailbox_sync_failures WHERE mailbox = 'INBOX'"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM mailbox_sync_failures WHERE mailbox = 'Archive'"), 1);

    auto state = f.store.mailbox_catalog_state(f.account, "INBOX");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->historical_complete);
    EXPECT_EQ(state->uid_validity, 9);
    EXPECT_EQ(state->remote_total, 3);
    EXPECT_EQ(state->uid_next, 4);
    EXPECT_EQ(state->highest_modseq, "100");
    // highest_uid is 3, the largest UID in the inventory, and it is stored next to UIDVALIDITY 9.
    EXPECT_EQ(f.text("SELECT highest_uid || ':' || uid_validity FROM mailbox_sync_state WHERE mailbox = 'INBOX'"),
              "3:9");
    // A row was deleted, so the threads are rebuilt and the reply by subject joins row 2's thread.
    EXPECT_EQ(f.text("SELECT thread_id FROM messages WHERE id = ?", id3),
              f.text("SELECT thread_id FROM messages WHERE id = ?", id2));
    // Publishing removes the generation and its inventory, and a second finalize of the same token
    // is rejected.
    EXPECT_EQ(f.rows("mailbox_snapshot_generations"), 0);
    EXPECT_EQ(f.rows("mailbox_snapshot_items"), 0);
    EXPECT_EQ(error_of([&] { f.store.finalize_mailbox_snapshot(f.account, "INBOX", g); }),
              "mailbox snapshot generation is not active");
}

TEST(Snapshots, FewOrManyChangedRowsFinalizeAlike) {
    // However many rows change flags or leave, the finalize leaves the rows the staged inventory names with
    // its flags, and takes away the others with everything hanging on them and their full-text entries.
    struct Case {
        // flipped counts the lowest UIDs whose flags change; removed counts the highest UIDs left
        // out of the inventory.
        std::uint32_t flipped, removed;
    };
    // With 240 rows, {150, 40} changes UIDs 1 to 150 and drops 201 to 240, while {40, 150} changes
    // 1 to 40 and drops 91 to 240.
    for (const Case c : {Case{0, 0}, Case{3, 2}, Case{64, 64}, Case{65, 65}, Case{150, 40}, Case{40, 150}}) {
        SCOPED_TRACE(testing::Message() << c.flipped << " flipped, " << c.removed << " removed");
        SnapshotFixture f;
        // Every UID exists in both INBOX and Archive, so any change that leaks into Archive would
        // show up.
        constexpr std::uint32_t kRows = 240;
        std::vector<MailSummary> rows;
        for (std::uint32_t uid = 1; uid <= kRows; ++uid) {
            auto m = f.record("INBOX", uid);
            m.is_read = uid % 3 == 0;
            m.is_flagged = uid % 5 == 0;
            rows.push_back(m);
            auto copy = f.record("Archive", uid);
            copy.is_read = m.is_read;
            copy.is_flagged = m.is_flagged;
            rows.push_back(copy);
        }
        f.store.upsert_catalog_messages(rows);
        // Dependents are added only for UIDs 1 and 240, the lowest and highest rows.
        for (std::uint32_t uid : {1u, kRows}) f.dependents(stable_message_id(f.account, "INBOX", uid));
        // Removed: the highest UIDs. Flipped: the lowest, one flag or the other or both.
        std::vector<StagedSnapshotItem> staged;
        std::map<std::uint32_t, std::string> expected;
        for (std::uint32_t uid = 1; uid <= kRows - c.removed; ++uid) {
            bool read = uid % 3 == 0, flagged = uid % 5 == 0;
            // A UID with remainder 1 flips only flagged, remainder 2 only read, remainder 0 both.
            // So UID 1 gets "01", UID 2 gets "10" and UID 3 gets "01".
            if (uid <= c.flipped) {
                if (uid % 3 != 1) read = !read;
                if (uid % 3 != 2) flagged = !flagged;
            }
            staged.push_back({uid, read, flagged});
            expected[uid] = std::string(read ? "1" : "0") + (flagged ? "1" : "0");
        }
        // EXISTS is set to the number of staged UIDs so it matches the inventory.
        auto g = f.begin("INBOX", 9, static_cast<std::uint32_t>(staged.size()), kRows + 1, 100);
        f.store.stage_mailbox_snapshot_page(f.account, "INBOX", g, staged);
        // The return value is the number of INBOX rows deleted, which is the removed count.
        EXPECT_EQ(f.store.finalize_mailbox_snapshot(f.account, "INBOX", g), c.removed);

        std::map<std::uint32_t, std::string> flags;
        {
            // The lease is scoped so it goes back to the pool before the fixture runs its own
            // queries.
            auto lease = store_pool(f.store).acquire();
            auto st = lease->prepare_uncached("SELECT uid, is_read || is_flagged FROM messages WHERE mailbox = 'INBOX'");
            while (st.step()) flags.emplace(static_cast<std::uint32_t>(st.get_int64(0)), st.get<std::string>(1));
        }
        EXPECT_EQ(flags, expected);
        // All 240 Archive rows keep their original flags.
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE mailbox = 'Archive' AND is_read = (uid % 3 = 0) AND "
                          "is_flagged = (uid % 5 = 0)"),
                  kRows);
        // There are as many full-text size rows as messages, so deleted rows lost their full-text
        // entries.
        EXPECT_EQ(f.rows("messages_fts_docsize"), f.rows("messages"));
        // UID 240 is dropped whenever removed is nonzero, taking its claim with it, while UID 1's
        // claim remains.
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM message_content_fetches"), c.removed > 0 ? 1 : 2);
        EXPECT_EQ(f.rows("mailbox_snapshot_items"), 0);
    }
}

TEST(Snapshots, PlainFinalizeEdgeCases) {
    SnapshotFixture f;
    // Nothing deleted: 0, and no thread rebuild (a stale key stays stale).
    f.persist(f.record("INBOX", 1));
    // Gives the row a thread key that a rebuild would replace.
    f.exec("UPDATE messages SET thread_id = 'stale'");
    auto g = f.begin();
    f.store.stage_mailbox_snapshot_page(f.account, "INBOX", g, items({1}));
    // The inventory names the only stored row, so nothing is deleted.
    EXPECT_EQ(f.store.finalize_mailbox_snapshot(f.account, "INBOX", g), 0u);
    // Nothing was deleted, so there is no thread rebuild and the key stays "stale".
    EXPECT_EQ(f.text("SELECT thread_id FROM messages"), "stale");

    // An empty snapshot empties the mailbox and records no highest UID.
    f.persist(f.record("INBOX", 2));
    // No page is staged, so the inventory is empty. UIDNEXT and HIGHESTMODSEQ are absent as well.
    g = f.begin("INBOX", 9, 0, std::nullopt, std::nullopt);
    // Both stored rows, UIDs 1 and 2, are deleted.
    EXPECT_EQ(f.store.finalize_mailbox_snapshot(f.account, "INBOX", g), 2u);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages"), 0);
    // count reads back the boolean, so 1 means highest_uid is NULL.
    EXPECT_EQ(f.count("SELECT highest_uid IS NULL FROM mailbox_sync_state WHERE mailbox = 'INBOX'"), 1);
    auto state = f.store.mailbox_catalog_state(f.account, "INBOX");
    EXPECT_EQ(state->remote_total, 0);
    EXPECT_FALSE(state->uid_next);
    EXPECT_FALSE(state->highest_modseq);

    // Tombstones survive under the same UIDVALIDITY and go under a new one.
    f.tombstone("INBOX", 5);
    // Same UIDVALIDITY 9: the tombstone for UID 5 is kept.
    g = f.begin("INBOX", 9, 0, std::nullopt, std::nullopt);
    f.store.finalize_mailbox_snapshot(f.account, "INBOX", g);
    EXPECT_EQ(f.rows("mailbox_action_tombstones"), 1);
    // A new UIDVALIDITY, 10, drops it.
    g = f.begin("INBOX", 10, 0, std::nullopt, std::nullopt);
    f.store.finalize_mailbox_snapshot(f.account, "INBOX", g);
    EXPECT_EQ(f.rows("mailbox_action_tombstones"), 0);

    // A supplied highest UID is written as it is, smaller or absent.
    g = f.begin("INBOX", 10, 1, std::nullopt, std::nullopt);
    // The inventory's only UID is 40, but the caller supplies 12.
    f.store.stage_mailbox_snapshot_page(f.account, "INBOX", g, items({40}));
    // Calls the inner finalize directly, with no replacement records, so that it can be given a
    // highest UID.
    finalize_mailbox_snapshot_inner(f.store, f.account, "INBOX", g, SnapshotReplacementMode::None,
                                    SnapshotHighestUid::Supplied(12));
    // The supplied 12 is stored even though the inventory holds 40.
    EXPECT_EQ(f.count("SELECT highest_uid FROM mailbox_sync_state WHERE mailbox = 'INBOX'"), 12);
    g = f.begin("INBOX", 10, 2, std::nullopt, std::nullopt);
    // A supplied absent value stores NULL.
    finalize_mailbox_snapshot_inner(f.store, f.account, "INBOX", g, SnapshotReplacementMode::None,
                                    SnapshotHighestUid::Supplied(std::nullopt));
    EXPECT_EQ(f.count("SELECT highest_uid IS NULL FROM mailbox_sync_state WHERE mailbox = 'INBOX'"), 1);

    g = f.begin();
    // The generation is opened first, so the account check is what rejects the finalize.
    f.remove_account(f.account);
    EXPECT_EQ(error_of([&] { f.store.finalize_mailbox_snapshot(f.account, "INBOX", g); }), "account was removed");
}

TEST(Snapshots, ReplacementFinalizeRefusesIncompleteOrMisplacedRecords) {
    SnapshotFixture f;
    auto stored = f.record("INBOX", 1);
    f.persist(stored);
    auto g = f.begin();
    // The inventory holds UIDs 1 and 2, but only 1 gets a record.
    f.store.stage_mailbox_snapshot_page(f.account, "INBOX", g, items({1, 2}));
    f.store.stage_mailbox_snapshot_message_page(f.account, "INBOX", g, {f.record("INBOX", 1)});
    const std::string incomplete = "staged replacement snapshot is incomplete and cannot be published";
    // UID 2 has no outcome, so the replacement finalize refuses to publish.
    EXPECT_EQ(error_of([&] { f.store.finalize_mailbox_snapshot_with_staged_replacements(f.account, "INBOX", g); }),
              incomplete);
    // A "message" outcome whose record is gone is incomplete too.
    f.store.stage_mailbox_snapshot_message_page(f.account, "INBOX", g, {f.record("INBOX", 2)});
    // UID 2's outcome still says "message", but its record row is deleted.
    f.exec("DELETE FROM mailbox_snapshot_messages WHERE uid = 2");
    EXPECT_EQ(error_of([&] { f.store.finalize_mailbox_snapshot_with_staged_replacements(f.account, "INBOX", g); }),
              incomplete);
    // Each refusal leaves the published mailbox as it was, with only the stored row for UID 1.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages"), 1);

    // Each edit corrupts UID 2's staged JSON in one way; the expected text has to appear in the
    // error.
    struct Bad {
        const char* json_edit;
        const char* message;
    } bad[] = {
        {"UPDATE mailbox_snapshot_messages SET message_json = replace(message_json, '\"mailbox\":\"INBOX\"', "
         "'\"mailbox\":\"Archive\"') WHERE uid = 2",
         "staged replacement message does not match its snapshot UID namespace"},
        {"UPDATE mailbox_snapshot_messages SET message_json = replace(message_json, '\"uid\":2', '\"uid\":3') WHERE "
         "uid = 2",
         "staged replacement message does not match its snapshot UID namespace"},
        {"UPDATE mailbox_snapshot_messages SET message_json = '{\"id\":1}' WHERE uid = 2",
         "decode staged snapshot replacement message: invalid type: integer `1`"},
    };
    for (const auto& b : bad) {
        // Staging the record again restores a valid row before each edit is applied.
        f.store.stage_mailbox_snapshot_message_page(f.account, "INBOX", g, {f.record("INBOX", 2)});
        f.exec(b.json_edit);
        EXPECT_THAT(error_of([&] { f.store.finalize_mailbox_snapshot_with_staged_replacements(f.account, "INBOX", g); }),
                    HasSubstr(b.message));
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages"), 1);
        // The surviving row is still the original stored one, not a replacement.
        EXPECT_EQ(f.text("SELECT id FROM messages"), stored.id);
    }
}

TEST(Snapshots, ReplacementFinalizeRebuildsTheMailboxFromStagedRecords) {
    SnapshotFixture f;
    // The old UID space: rows, dependents and tombstones all go.
    for (std::uint32_t uid : {1u, 2u, 500u}) {
        auto m = f.record("INBOX", uid);
        m.subject = "old";
        f.persist(m);
        f.dependents(m.id);
    }
    f.tombstone("INBOX", 7);
    // UIDVALIDITY 10, EXISTS 250, UIDNEXT 251, HIGHESTMODSEQ 5.
    auto g = f.begin("INBOX", 10, 250, 251, 5);
    std::vector<StagedSnapshotItem> inventory;
    std::vector<MailSummary> records;
    for (std::uint32_t uid = 1; uid <= 250; ++uid) {
        // Every UID is read and only UID 2 is flagged.
        inventory.push_back({uid, true, uid == 2});
        auto m = f.record("INBOX", uid);
        m.is_read = false;  // the inventory's flags win
        records.push_back(m);
    }
    // Records thread together: each answers the first.
    for (std::size_t i = 1; i < records.size(); ++i) records[i].in_reply_to = records[0].message_id;
    f.store.stage_mailbox_snapshot_page(f.account, "INBOX", g, inventory);
    // Records go in pages of 60 starting at indexes 0, 60, 120, 180 and 240; std::min cuts the
    // last page to 10.
    for (std::size_t i = 0; i < records.size(); i += 60)
        f.store.stage_mailbox_snapshot_message_page(
            f.account, "INBOX", g,
            std::vector<MailSummary>(records.begin() + i, records.begin() + std::min(records.size(), i + 60)));
    // The result is 0 even though the old row for UID 500 is gone.
    EXPECT_EQ(f.store.finalize_mailbox_snapshot_with_staged_replacements(f.account, "INBOX", g), 0u);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE mailbox = 'INBOX'"), 250);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE subject = 'old'"), 0);
    // All 250 rows are read, taken from the inventory, although every record said unread.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE is_read = 1"), 250);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE is_flagged = 1"), 1);
    EXPECT_EQ(f.rows("mailbox_action_tombstones"), 0);
    EXPECT_EQ(f.rows("message_content_cache"), 0);
    EXPECT_EQ(f.rows("starred_message_bodies"), 0);
    EXPECT_EQ(f.rows("message_content_fetches"), 0);
    // All rows share one thread, which shows the threads were rebuilt from the records' reply
    // links.
    EXPECT_EQ(f.count("SELECT COUNT(DISTINCT thread_id) FROM messages"), 1);
    // highest_uid is 250, the top of the inventory.
    EXPECT_EQ(f.count("SELECT highest_uid FROM mailbox_sync_state WHERE mailbox = 'INBOX'"), 250);

    // All excluded: no rows, no tombstones, still complete, and threads are rebuilt.
    f.persist(f.record("Archive", 1));
    // A stale key shows whether this finalize rebuilds threads.
    f.exec("UPDATE messages SET thread_id = 'stale' WHERE mailbox = 'Archive'");
    f.tombstone("Archive", 1);
    // Archive generation with UIDVALIDITY 3, EXISTS 2, UIDNEXT 3 and no HIGHESTMODSEQ.
    g = f.begin("Archive", 3, 2, 3, std::nullopt);
    f.store.stage_mailbox_snapshot_page(f.account, "Archive", g, items({1, 2}));
    // Every inventory UID is excluded, so there are no records to publish.
    f.store.stage_mailbox_snapshot_excluded_uids(f.account, "Archive", g, {1, 2});
    // The old Archive row and its tombstone go, yet the result is still 0.
    EXPECT_EQ(f.store.finalize_mailbox_snapshot_with_staged_replacements(f.account, "Archive", g), 0u);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE mailbox = 'Archive'"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM mailbox_action_tombstones WHERE mailbox = 'Archive'"), 0);
    EXPECT_TRUE(f.store.mailbox_catalog_state(f.account, "Archive")->historical_complete);
}

// Two processes: one stages pages while the other publishes the generation. Each write waits for the
// other's transaction; the stager's pages either land before the finalize, and are published, or
// find the generation gone. No write fails with a lock error.
TEST(Snapshots, FinalizeInOneProcessWhileAnotherStages) {
    SnapshotFixture f;
    // A second Store on the same database file plays the other process.
    auto stager = Store::open(f.db_path());
    std::vector<MailSummary> stored;
    // 2000 stored rows, all of which the finalize will delete if their UIDs are not in the
    // inventory.
    for (std::uint32_t uid = 1; uid <= 2000; ++uid) stored.push_back(f.record("INBOX", uid));
    f.store.upsert_catalog_messages(stored);
    auto g = f.begin("INBOX", 9, 2000, 2001, 1);
    // The inventory starts with UID 1 only.
    f.store.stage_mailbox_snapshot_page(f.account, "INBOX", g, items({1}));

    // The highest UID the stager has staged; the main thread waits on it before finalizing.
    std::atomic<std::uint32_t> staged_through{1};
    std::atomic<bool> stager_done{false};
    std::string stager_error;
    std::thread staging([&] {
        try {
            // Pages of ten run 2 to 11, 12 to 21 and so on up to 1992 to 2000, the last holding
            // nine UIDs.
            for (std::uint32_t start = 2; start <= 2000; start += 10) {
                std::vector<StagedSnapshotItem> page;
                for (std::uint32_t uid = start; uid < start + 10 && uid <= 2000; ++uid) page.push_back({uid, true, false});
                stager.stage_mailbox_snapshot_page(f.account, "INBOX", g, page);
                staged_through = page.back().uid;
            }
        } catch (const Error& e) {
            // The first error ends the loop, and its message is kept for the checks below.
            stager_error = e.full_message();
        }
        stager_done = true;
    });
    while (staged_through < 500 && !stager_done) std::this_thread::yield();
    // Runs once the stager has staged at least UID 500 or has stopped.
    std::uint64_t deleted = f.store.finalize_mailbox_snapshot(f.account, "INBOX", g);
    staging.join();

    auto kept = f.store.mailbox_uids(f.account, "INBOX");
    ASSERT_FALSE(kept.empty());
    // Exactly a prefix of the inventory survives: every page staged before the finalize, nothing else.
    std::uint32_t highest = *kept.rbegin();
    // The count equals the highest UID only if the kept rows are exactly 1 through that UID.
    EXPECT_EQ(kept.size(), highest);
    // Every stored row above the kept prefix is reported as deleted.
    EXPECT_EQ(deleted, 2000u - highest);
    EXPECT_GE(highest, 500u);
    // If the finalize came first, the stager's next page found the generation inactive.
    if (highest < 2000) {
        EXPECT_EQ(stager_error, "mailbox snapshot generation is not active");
    } else {
        EXPECT_EQ(stager_error, "");
    }
    // The published highest UID is the top of the prefix that landed.
    EXPECT_EQ(f.count("SELECT highest_uid FROM mailbox_sync_state WHERE mailbox = 'INBOX'"), highest);
    EXPECT_EQ(f.rows("mailbox_snapshot_items"), 0);
}

// A rebuild writes in place only where nothing would be lost by it: an empty mailbox, or the rows an
// interrupted in-place rebuild wrote under the server's present UIDVALIDITY.
TEST(Snapshots, ARebuildWritesInPlaceOnlyOverNothingOrItsOwnInterruptedRows) {
    // row stores INBOX UID 1, tombstone adds a tombstone for UID 2, generation_validity opens a
    // snapshot under that UIDVALIDITY, and staged_message stages a record for UID 2.
    struct Case {
        const char* what;
        bool row, tombstone, staged_message;
        std::optional<std::uint32_t> generation_validity;
        bool in_place;
    } cases[] = {
        {"empty mailbox", false, false, false, std::nullopt, true},
        {"empty mailbox, an open snapshot", false, false, false, 9, true},
        {"rows of an interrupted in-place rebuild", true, false, false, 9, true},
        {"rows under another UIDVALIDITY", true, false, false, 8, false},
        {"rows with no snapshot (a finished sync's)", true, false, false, std::nullopt, false},
        {"rows beside a staging rebuild's records", true, false, true, 9, false},
        {"an action tombstone only", false, true, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SnapshotFixture f;
        if (c.row) f.persist(f.record("INBOX", 1));
        if (c.tombstone) f.tombstone("INBOX", 2);
        if (c.generation_validity) {
            // Opens the generation with the given UIDVALIDITY and the fixture's other defaults.
            auto g = f.begin("INBOX", *c.generation_validity);
            if (c.staged_message) {
                f.store.stage_mailbox_snapshot_page(f.account, "INBOX", g, items({2}));
                f.store.stage_mailbox_snapshot_message_page(f.account, "INBOX", g, {f.record("INBOX", 2)});
            }
        }
        // The check is made against a server UIDVALIDITY of 9.
        EXPECT_EQ(f.store.mailbox_rebuilds_in_place(f.account, "INBOX", 9), c.in_place) << c.what;
        // Another mailbox is judged on its own rows.
        EXPECT_TRUE(f.store.mailbox_rebuilds_in_place(f.account, "Archive", 9)) << c.what;
    }
}
