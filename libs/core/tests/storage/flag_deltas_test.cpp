/*
 * Tests two bulk store operations against a real database through StoreFixture. The first applies
 * a CHANGEDSINCE flag delta to a fully catalogued mailbox, and the second prunes obsolete
 * namespaces of a special mailbox family. Each fixture creates one account, seeds rows with raw
 * SQL and reads state back as short strings, so one comparison checks a whole case. The flag tests
 * check that a refused delta leaves flags and catalogue untouched, that a no-op delta writes
 * nothing to the WAL, and that a batch behaves like deltas applied in order. The pruning tests
 * check that exactly the keep set survives in every table and that threads are rebuilt.
 */
#include "store_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>

using namespace pelso;
using namespace pelso::test;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// Every test gets a fresh account. acct is its id as text, which the helpers splice into raw SQL.
class FlagDeltas : public ::testing::Test, public StoreFixture {
protected:
    // Bases are initialised before members, so add_account runs on a store that StoreFixture has
    // already set up.
    Uuid account = add_account();
    std::string acct = account.to_string();

    // Seeds a catalogue row with fixed counters (total 10, uid_next 11, highest_modseq '500') and
    // a fixed updated_at, so a test can tell whether apply touched it. The complete flag becomes
    // historical_complete 1 or 0.
    void catalogue(const std::string& mailbox, const std::string& remote, std::int64_t uid_validity, bool complete) {
        exec("INSERT INTO mailbox_catalog_state(account_id, mailbox, remote_name, uid_validity, remote_total, "
             "historical_complete, uid_next, highest_modseq, updated_at) VALUES ('" + acct + "', '" + mailbox +
             "', '" + remote + "', " + std::to_string(uid_validity) + ", 10, " + (complete ? "1" : "0") +
             ", 11, '500', '2024-01-01T00:00:00+00:00')");
    }
    // Joins is_read and is_flagged as digits: '10' means read and not flagged, '01' means unread
    // and flagged. It returns 'none' when no row has that UID.
    std::string flags(std::int64_t uid) {
        return text("SELECT is_read || is_flagged FROM messages WHERE uid = " + std::to_string(uid)).value_or("none");
    }
    // Renders the INBOX catalogue as total/uid_next/modseq, with 'null' for NULL columns. For
    // example, it gives '12/13/600' after a default apply and 'none' when INBOX has no catalogue
    // row.
    std::string catalog_row() {
        return text("SELECT remote_total || '/' || COALESCE(uid_next, 'null') || '/' || "
                    "COALESCE(highest_modseq, 'null') FROM mailbox_catalog_state WHERE mailbox = 'INBOX'")
            .value_or("none");
    }
    // The defaults match the catalogue() seed (remote INBOX, UIDVALIDITY 7). The counters
    // 12/13/600 differ from the seeded 10/11/500, so a successful default call visibly advances
    // the row. The local mailbox key is always INBOX; only the remote side varies.
    void apply(std::vector<MailboxFlagChange> changes, std::string remote = "INBOX", std::uint32_t validity = 7,
               std::uint64_t total = 12, std::optional<std::uint32_t> uid_next = 13,
               std::optional<std::uint64_t> modseq = 600) {
        store.apply_complete_mailbox_changed_since_flags(account, "INBOX", remote, validity, changes, total,
                                                           uid_next, modseq);
    }
};

// Each case sets up a catalogue, calls apply and expects one exact Error message. Afterwards
// message 1 must still read '00' and the catalogue must render as before, which shows the refusal
// came before any write.
TEST_F(FlagDeltas, EachGuardRefusesTheDeltaAndChangesNothing) {
    Msg m;
    m.uid = 1;
    insert(account, m);
    // This change would turn message 1 from '00' into '11', so any partial application shows up in
    // flags(1).
    const std::vector<MailboxFlagChange> change = {{1, true, true}};
    // The UID 0 case puts a valid change first, so the whole delta must be refused rather than
    // applied up to the bad entry. The total case uses INT64_MAX + 1, the first value a SQLite
    // integer cannot hold.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"no catalogue row", [] {}, [&] { apply(change); },
         "cannot apply CHANGEDSINCE delta without a stable mailbox catalogue"},
        {"catalogue incomplete", [&] { catalogue("INBOX", "INBOX", 7, false); }, [&] { apply(change); },
         "cannot apply CHANGEDSINCE delta without a stable mailbox catalogue"},
        {"remote name differs in case", [&] { catalogue("INBOX", "INBOX", 7, true); },
         [&] { apply(change, "Inbox"); }, "cannot apply CHANGEDSINCE delta without a stable mailbox catalogue"},
        {"other UIDVALIDITY", [&] { catalogue("INBOX", "INBOX", 7, true); }, [&] { apply(change, "INBOX", 8); },
         "cannot apply CHANGEDSINCE delta without a stable mailbox catalogue"},
        {"UID 0", [&] { catalogue("INBOX", "INBOX", 7, true); }, [&] { apply({{1, true, true}, {0, true, false}}); },
         "CHANGEDSINCE flag delta contains UID 0"},
        {"total beyond 64-bit signed", [&] { catalogue("INBOX", "INBOX", 7, true); },
         [&] { apply(change, "INBOX", 7, std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1); },
         "remote mailbox total is invalid"},
    };
    for (const auto& c : cases) {
        // Clears the catalogue so each case starts only from its own setup. The single message row
        // is shared by all cases.
        exec("DELETE FROM mailbox_catalog_state");
        c.setup();
        // For the 'no catalogue row' case this snapshot is 'none'.
        const std::string before = catalog_row();
        try {
            c.call();
            // This is reached only when the call returned without throwing.
            ADD_FAILURE() << c.name << ": the delta was applied";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message) << c.name;
        }
        EXPECT_EQ(flags(1), "00") << c.name;
        EXPECT_EQ(catalog_row(), before) << c.name;
    }
}

// Applies one delta to a complete INBOX catalogue, then checks flags, mailbox scoping, unknown
// UIDs, catalogue counters and how body storage follows the flagged state.
TEST_F(FlagDeltas, AppliesFlagsMovesBodiesBetweenCacheAndStarredCopyAndAdvancesTheCatalog) {
    catalogue("INBOX", "INBOX", 7, true);
    std::vector<std::string> ids;
    for (std::int64_t uid = 1; uid <= 3; ++uid) {
        Msg m;
        m.uid = uid;
        // Seeds UID 2 as flagged and UIDs 1 and 3 as unflagged, all unread.
        m.is_flagged = uid == 2;
        ids.push_back(insert(account, m));
    }
    // Archive holds a message with UID 1, the same as an INBOX message. A delta for INBOX UID 1
    // must leave this one at '00'.
    Msg other;
    other.mailbox = "Archive";
    other.uid = 1;
    const std::string archived = insert(account, other);
    // Message 1 has a cached body and gets flagged; message 2 has a starred copy and gets unflagged, so
    // its stray cache row (written while unflagged) stays.
    for (const auto& id : {ids[0], ids[1], archived})
        exec("INSERT INTO message_content_cache(message_id, content_state, body_text, attachments_json, byte_size, "
             "last_accessed) VALUES ('" + id + "', 'complete', 'b', '[]', 3, 1)");
    // Both INBOX messages 1 and 2 get a starred body and one attachment row, keyed '<id>:a'.
    for (const auto& id : {ids[0], ids[1]}) {
        exec("INSERT INTO starred_message_bodies(message_id, body_text, attachment_presentation_version, cached_at) "
             "VALUES ('" + id + "', 's', 3, '2024-01-01T00:00:00+00:00')");
        exec("INSERT INTO starred_attachment_metadata(id, message_id, filename, mime_type, size_bytes) VALUES ('" + id +
             ":a', '" + id + "', 'f', 't', 1)");
    }

    // UID 1 becomes unread and flagged, UID 2 read and unflagged, and UID 99 matches no row.
    apply({{1, false, true}, {2, true, false}, {99, true, true}});
    EXPECT_EQ(flags(1), "01");
    EXPECT_EQ(flags(2), "10");
    EXPECT_EQ(flags(3), "00");
    EXPECT_EQ(text("SELECT is_read || is_flagged FROM messages WHERE mailbox = 'Archive'"), "00");
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 4);  // UID 99 created no row
    // The counters now hold the apply defaults: total 12, uid_next 13, modseq 600.
    EXPECT_EQ(catalog_row(), "12/13/600");

    // Collects every message_id in a table through a pooled connection. The order is not fixed, so
    // callers compare single ids or unordered sets.
    auto ids_in = [&](const std::string& table) {
        std::vector<std::string> out;
        auto conn = store_pool(store).acquire();
        auto stmt = conn->prepare_uncached("SELECT message_id FROM " + table);
        while (stmt.step()) out.push_back(stmt.get<std::string>("message_id"));
        return out;
    };
    // Flagging message 1 removed its cache row. Archive's row, outside the delta, stays.
    EXPECT_THAT(ids_in("message_content_cache"), UnorderedElementsAre(ids[1], archived));
    // Unflagging message 2 removed its starred body and attachment metadata; message 1 keeps both.
    EXPECT_THAT(ids_in("starred_message_bodies"), ElementsAre(ids[0]));
    EXPECT_THAT(ids_in("starred_attachment_metadata"), ElementsAre(ids[0]));

    // No changes at all still advances the catalogue; absent values are stored as NULL.
    apply({}, "INBOX", 7, 20, std::nullopt, std::nullopt);
    // With empty changes the counters still move, and total 20 replaces 12.
    EXPECT_EQ(catalog_row(), "20/null/null");
}

// A repeated sync of an unchanged account hands every mailbox a delta that changes nothing: it must leave
// the rows as they were (the catalogue's updated_at included) and write not one page to the log.
TEST_F(FlagDeltas, ADeltaThatChangesNothingWritesNothing) {
    // Empty change list shared by the cases that move only the catalogue counters.
    const std::vector<MailboxFlagChange> none;
    // writes says whether the WAL must grow. For example, 'flags reported as stored' sends UID 1
    // read and unflagged and UID 2 unread and flagged, which is exactly the seeded state, so
    // nothing may be written.
    struct Case {
        const char* name;
        std::vector<MailboxFlagChange> changes;
        std::uint64_t total;
        std::optional<std::uint32_t> uid_next;
        std::optional<std::uint64_t> modseq;
        bool writes;
        const char* flags_after;  // of UID 1 and UID 2
        const char* catalog_after;
    } cases[] = {
        {"nothing changed", none, 10, 11, 500, false, "10/01", "10/11/500"},
        {"flags reported as stored", {{1, true, false}, {2, false, true}}, 10, 11, 500, false, "10/01", "10/11/500"},
        {"a UID that is not stored", {{99, true, true}}, 10, 11, 500, false, "10/01", "10/11/500"},
        {"one flag changed", {{1, true, true}}, 10, 11, 500, true, "11/01", "10/11/500"},
        {"only HIGHESTMODSEQ moved", none, 10, 11, 501, true, "10/01", "10/11/501"},
        {"only the count moved", none, 9, 11, 500, true, "10/01", "9/11/500"},
        {"UIDNEXT no longer reported", none, 10, std::nullopt, 500, true, "10/01", "10/null/500"},
        {"HIGHESTMODSEQ no longer reported", none, 10, 11, std::nullopt, true, "10/01", "10/11/null"},
    };
    // Seeds UID 1 as read and UID 2 as flagged, which renders as '10/01'.
    Msg read;
    read.uid = 1;
    read.is_read = true;
    insert(account, read);
    Msg flagged;
    flagged.uid = 2;
    flagged.is_flagged = true;
    insert(account, flagged);
    // SQLite keeps its write-ahead log beside the database file under the '-wal' suffix.
    const std::string wal = db_path().string() + "-wal";
    for (const auto& c : cases) {
        exec("DELETE FROM mailbox_catalog_state");
        catalogue("INBOX", "INBOX", 7, true);
        // Restores the seeded flags, because an earlier case may have changed them. `is_read = uid
        // = 1` stores the comparison result, 1 or 0.
        exec("UPDATE messages SET is_read = uid = 1, is_flagged = uid = 2");
        // A truncating checkpoint copies all logged pages into the main file and empties the WAL.
        // After that, any growth comes from apply alone, not from the seeding statements above.
        exec("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_EQ(std::filesystem::file_size(wal), 0u) << c.name;

        apply(c.changes, "INBOX", 7, c.total, c.uid_next, c.modseq);
        EXPECT_EQ(std::filesystem::file_size(wal) > 0, c.writes) << c.name;
        EXPECT_EQ(flags(1) + "/" + flags(2), c.flags_after) << c.name;
        EXPECT_EQ(catalog_row(), c.catalog_after) << c.name;
        // Compares against the fixed updated_at written by catalogue().
        const bool kept_time = text("SELECT updated_at FROM mailbox_catalog_state") == "2024-01-01T00:00:00+00:00";
        // The time of the last change moves with the counters only.
        EXPECT_EQ(kept_time, std::string(c.catalog_after) == "10/11/500") << c.name;
    }
}

// Fixture for prune_obsolete_mailbox_family_namespaces. populate gives a mailbox key one message
// plus rows in every dependent table, so surviving() can check each table separately.
class Pruning : public ::testing::Test, public StoreFixture {
protected:
    Uuid account = add_account();
    std::string acct = account.to_string();

    // One message with all its hanging rows and all mailbox state under `mailbox`.
    void populate(const std::string& mailbox, std::int64_t uid) {
        Msg m;
        m.mailbox = mailbox;
        m.uid = uid;
        // The returned message id is the foreign key of the per-message rows below.
        const std::string id = insert(account, m);
        const std::string now = "'2024-01-01T00:00:00+00:00'";
        // Account id and mailbox form the key columns of the mailbox-level tables.
        const std::string key = "'" + acct + "', '" + mailbox + "'";
        exec("INSERT INTO message_content_fetches(message_id, claimed_at, claim_owner) VALUES ('" + id + "', " + now +
             ", 'o')");
        exec("INSERT INTO message_content_cache(message_id, content_state, body_text, attachments_json, byte_size, "
             "last_accessed) VALUES ('" + id + "', 'complete', 'b', '[]', 3, 1)");
        exec("INSERT INTO starred_message_bodies(message_id, body_text, cached_at) VALUES ('" + id + "', 's', " + now +
             ")");
        exec("INSERT INTO starred_attachment_metadata(id, message_id, filename, mime_type, size_bytes) VALUES ('" + id +
             ":a', '" + id + "', 'f', 't', 1)");
        exec("INSERT INTO mailbox_catalog_state(account_id, mailbox, remote_name, uid_validity, updated_at) VALUES (" +
             key + ", 'r', 1, " + now + ")");
        exec("INSERT INTO mailbox_sync_state(account_id, mailbox, initialized_at) VALUES (" + key + ", " + now + ")");
        exec("INSERT INTO mailbox_snapshot_generations(account_id, mailbox, generation, remote_name, uid_validity, "
             "initial_exists, created_at, updated_at) VALUES (" + key + ", 'g', 'r', 1, 0, " + now + ", " + now + ")");
        // The failure and tombstone rows use UIDs 5 and 6, unrelated to the message's UID, because
        // they are keyed by account and mailbox.
        exec("INSERT INTO mailbox_sync_failures(account_id, mailbox, uid, stage, error, updated_at) VALUES (" + key +
             ", 5, 'metadata', 'e', " + now + ")");
        exec("INSERT INTO mailbox_action_tombstones(account_id, mailbox, uid, created_at) VALUES (" + key + ", 6, " +
             now + ")");
    }

    // The mailbox keys that still have state in each of the eleven tables, which must all agree.
    std::vector<std::string> surviving() {
        // The direct tables carry a mailbox column. The hanging tables reach a mailbox only by
        // joining messages on message_id.
        static const char* direct[] = {"messages", "mailbox_catalog_state", "mailbox_sync_state",
                                       "mailbox_snapshot_generations", "mailbox_sync_failures",
                                       "mailbox_action_tombstones"};
        static const char* hanging[] = {"message_content_fetches", "message_content_cache",
                                        "starred_attachment_metadata", "starred_message_bodies"};
        auto conn = store_pool(store).acquire();
        auto keys_of = [&](const std::string& sql) {
            std::vector<std::string> keys;
            auto stmt = conn->prepare_uncached(sql);
            while (stmt.step()) keys.push_back(stmt.get<std::string>("mailbox"));
            return keys;
        };
        // messages is the reference. Every other table must give the same mailbox list in the same
        // order, so a table left out of the prune, or pruned alone, fails here. The checks use
        // EXPECT, so all tables are reported.
        auto reference = keys_of("SELECT mailbox FROM messages ORDER BY mailbox");
        for (const char* table : direct)
            EXPECT_EQ(keys_of(std::string("SELECT mailbox FROM ") + table + " ORDER BY mailbox"), reference) << table;
        for (const char* table : hanging)
            EXPECT_EQ(keys_of(std::string("SELECT m.mailbox FROM ") + table +
                              " t JOIN messages m ON m.id = t.message_id ORDER BY m.mailbox"),
                      reference)
                << table;
        return reference;
    }

    // Seeds the root Sent and its children Sent::Work and Sent::Old, plus decoys: INBOX, the case
    // variants sent::lower and SENT::Upper, and Sent_x, which shares the prefix without the '::'
    // separator. Each key gets UIDs 1 to 7 in order.
    void populate_sent_family() {
        std::int64_t uid = 1;
        for (const char* box : {"INBOX", "Sent", "Sent::Work", "Sent::Old", "sent::lower", "SENT::Upper", "Sent_x"})
            populate(box, uid++);
    }
};

// Each case names a keep set and the sorted keys left afterwards (ORDER BY is binary, so upper
// case sorts first). With keep {}, Sent and both children go while every decoy stays, so matching
// is case-sensitive and covers only the root and its '::' children.
TEST_F(Pruning, KeepsExactlyTheKeepSetOfTheFamily) {
    struct Case {
        std::vector<std::string> keep;
        std::vector<std::string> left;
    } cases[] = {
        {{"Sent::Work"}, {"INBOX", "SENT::Upper", "Sent::Work", "Sent_x", "sent::lower"}},
        {{"Sent"}, {"INBOX", "SENT::Upper", "Sent", "Sent_x", "sent::lower"}},
        {{}, {"INBOX", "SENT::Upper", "Sent_x", "sent::lower"}},
        {{"Sent", "Sent::Old", "Sent::Work"},
         {"INBOX", "SENT::Upper", "Sent", "Sent::Old", "Sent::Work", "Sent_x", "sent::lower"}},
    };
    for (const auto& c : cases) {
        // Clears the mailbox-level tables before repopulating, because populate inserts fixed
        // keys.
        for (const char* table : {"messages", "mailbox_catalog_state", "mailbox_sync_state",
                                  "mailbox_snapshot_generations", "mailbox_sync_failures", "mailbox_action_tombstones"})
            exec(std::string("DELETE FROM ") + table);
        // Repopulates the seven mailbox keys before each prune.
        populate_sent_family();
        store.prune_obsolete_mailbox_family_namespaces(account, "Sent", c.keep);
        EXPECT_EQ(surviving(), c.left) << ::testing::PrintToString(c.keep);
    }
}

// Rejected cases: a family key that is empty or a child, a keep entry outside the family
// (including the case variant sent::lower), LIKE wildcard characters, a lower-case root, and
// INBOX. After all rejections the seven populated keys must remain.
TEST_F(Pruning, OnlyTheSpecialFamiliesAreAcceptedAndKeysMustBelongToThem) {
    populate_sent_family();
    struct Case {
        std::string family;
        std::vector<std::string> keep;
        const char* message;
    } cases[] = {
        {"", {}, "mailbox family must be a non-empty root key"},
        {"Sent::Work", {}, "mailbox family must be a non-empty root key"},
        {"Sent", {"Trash"}, "mailbox keep set contains another family"},
        {"Sent", {"sent::lower"}, "mailbox keep set contains another family"},
        {"Se%", {}, "mailbox family is not a special mailbox family"},
        {"Sen_", {}, "mailbox family is not a special mailbox family"},
        {"sent", {}, "mailbox family is not a special mailbox family"},
        {"INBOX", {}, "mailbox family is not a special mailbox family"},
    };
    for (const auto& c : cases) {
        try {
            store.prune_obsolete_mailbox_family_namespaces(account, c.family, c.keep);
            ADD_FAILURE() << c.family << " was pruned";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message) << c.family;
        }
    }
    EXPECT_EQ(surviving().size(), 7u);
}

// Even with an empty keep set and nothing under Trash to delete, pruning rebuilds threads. The
// stale thread id gives way to the Message-ID without its angle brackets.
TEST_F(Pruning, RebuildsTheAccountsThreadsEvenWhenNothingWasDeleted) {
    Msg m;
    m.message_id = "<root@example.com>";
    m.thread_id = "stale-key";
    insert(account, m);
    store.prune_obsolete_mailbox_family_namespaces(account, "Trash", {});
    EXPECT_EQ(text("SELECT thread_id FROM messages"), "root@example.com");
}

}  // namespace

// A repeated sync writes its quick mailboxes' deltas in one call: the outcome of applying them one after
// another, also when one of them cannot be applied.
TEST_F(FlagDeltas, SeveralMailboxesAreAppliedTogetherAsOneAfterAnother) {
    // Catalogues INBOX (UIDVALIDITY 7) and Archive (9) as complete but not Junk. It then seeds one
    // message per mailbox with distinct UIDs, so flags(uid) also identifies the mailbox.
    catalogue("INBOX", "INBOX", 7, true);
    catalogue("Archive", "Archive", 9, true);
    for (auto [mailbox, uid] : {std::pair<const char*, std::int64_t>{"INBOX", 1}, {"Archive", 2}, {"Junk", 3}}) {
        Msg m;
        m.mailbox = mailbox;
        m.uid = uid;
        insert(account, m);
    }
    // Builds a delta whose local and remote names are equal, with total 12, uid_next 13 and the
    // given modseq, in the order mailbox, remote, validity, changes, total, uid_next, modseq.
    auto delta = [](std::string mailbox, std::uint32_t validity, std::vector<MailboxFlagChange> changes,
                    std::uint64_t modseq) {
        return CompleteMailboxFlagDelta{mailbox, mailbox, validity, std::move(changes), 12, 13, modseq};
    };
    auto modseq_of = [&](const std::string& mailbox) {
        return text("SELECT highest_modseq FROM mailbox_catalog_state WHERE mailbox = '" + mailbox + "'")
            .value_or("none");
    };

    // Both deltas apply: INBOX UID 1 becomes '10' with modseq 600, and Archive UID 2 becomes '01'
    // with modseq 700.
    store.apply_complete_mailbox_changed_since_flags(
        account, {delta("INBOX", 7, {{1, true, false}}, 600), delta("Archive", 9, {{2, false, true}}, 700)});
    EXPECT_EQ(flags(1), "10");
    EXPECT_EQ(flags(2), "01");
    EXPECT_EQ(modseq_of("INBOX"), "600");
    EXPECT_EQ(modseq_of("Archive"), "700");
    EXPECT_EQ(catalog_row(), "12/13/600");

    // Junk has no complete catalogue: INBOX before it is applied, Archive after it is not.
    try {
        // The batch throws at Junk. INBOX keeps its new '01' and modseq 601. Junk stays '00'.
        // Archive keeps '01' and 700, though its delta would have set '11' and 701.
        store.apply_complete_mailbox_changed_since_flags(
            account, {delta("INBOX", 7, {{1, false, true}}, 601), delta("Junk", 5, {{3, true, true}}, 800),
                      delta("Archive", 9, {{2, true, true}}, 701)});
        ADD_FAILURE() << "the Junk delta was applied";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "cannot apply CHANGEDSINCE delta without a stable mailbox catalogue");
    }
    EXPECT_EQ(flags(1), "01");
    EXPECT_EQ(modseq_of("INBOX"), "601");
    EXPECT_EQ(flags(3), "00");
    EXPECT_EQ(flags(2), "01");
    EXPECT_EQ(modseq_of("Archive"), "700");
}
