/*
 * Stages a server's view of one mailbox in a numbered generation and then publishes it over the
 * stored rows in one transaction. begin_mailbox_snapshot opens or reuses a generation;
 * stage_mailbox_snapshot_page records each UID with its flags; for a new UID space,
 * stage_mailbox_snapshot_message_page and stage_mailbox_snapshot_excluded_uids give every staged
 * UID an outcome. finalize_mailbox_snapshot_inner then checks the staging, rewrites flags, deletes
 * unlisted rows, updates catalog and sync state and drops the generation; discard_mailbox_snapshot
 * drops it unpublished. Every staging call names the generation token returned by begin, and
 * kGenerationExists or kUidStaged rejects a token that a later begin, a finalize or a discard has
 * removed.
 */
#include "pelso/storage/persistence.hpp"
#include "pelso/storage/store.hpp"

#include "storage/row_values.hpp"
#include "storage/store_support.hpp"

#include <algorithm>
#include <limits>

namespace pelso {

using namespace storage_detail;

namespace {

// Staged records are read back and persisted this many at a time.
constexpr std::int64_t kReplacementPageSize = 100;

// Binds account, mailbox and generation; false once a later begin with different mailbox
// parameters, a finalize or a discard has deleted the generation row, which is how stale staging
// calls are refused.
constexpr std::string_view kGenerationExists =
    "SELECT EXISTS(SELECT 1 FROM mailbox_snapshot_generations WHERE account_id = ? AND mailbox = ? AND generation = ?)";
// True only for a UID in the inventory staged under this generation; replacement messages and
// excluded outcomes must name such a UID.
constexpr std::string_view kUidStaged =
    "SELECT EXISTS(SELECT 1 FROM mailbox_snapshot_items WHERE account_id = ? AND mailbox = ? AND generation = ? AND "
    "uid = ?)";

// Staged inventory rows one statement takes: row by row, the statement's own work (its program, its
// savepoint) cost more than the row it wrote.
constexpr std::size_t kStagedItemStatementRows = 100;

// One statement staging `rows` items: ?1 to ?4 are the account, mailbox, generation and time shared by
// every row, then each row's UID and flags. A UID given twice keeps its last flags, as one insert after
// another would.
std::string staged_items_sql(std::size_t rows) {
    // For rows = 2 the statement binds ?1 to ?10, 4 + 3 * rows parameters, so a full statement of
    // 100 rows binds 304.
    std::string sql =
        "INSERT INTO mailbox_snapshot_items(account_id, mailbox, generation, uid, is_read, is_flagged, created_at, "
        "updated_at) VALUES ";
    for (std::size_t r = 0; r < rows; ++r) {
        // Row r takes the three numbers after the four shared ones: r = 0 gets ?5, ?6, ?7 and r =
        // 1 gets ?8, ?9, ?10, matching the bind order in stage_mailbox_snapshot_page.
        const std::size_t first = 5 + 3 * r;
        if (r) sql += ", ";
        sql += "(?1, ?2, ?3, ?" + std::to_string(first) + ", ?" + std::to_string(first + 1) + ", ?" +
               std::to_string(first + 2) + ", ?4, ?4)";
    }
    // On conflict created_at keeps the first insert's time while updated_at takes the new one.
    sql += " ON CONFLICT(account_id, mailbox, generation, uid) DO UPDATE SET is_read=excluded.is_read, "
           "is_flagged=excluded.is_flagged, updated_at=excluded.updated_at";
    return sql;
}

// Collects the uid column in the statement's own order; each value must fit the unsigned 32-bit
// UID range, so a negative or larger stored value throws instead of wrapping.
std::vector<std::uint32_t> read_staged_uids(db::Statement& st) {
    std::vector<std::uint32_t> out;
    while (st.step()) {
        auto uid = required_int64(st, "uid");
        if (uid < 0 || uid > std::numeric_limits<std::uint32_t>::max()) throw Error("staged mailbox UID is invalid", ErrorKind::invalid_input);
        out.push_back(static_cast<std::uint32_t>(uid));
    }
    return out;
}

// Removes every row of the mailbox, with what hangs on the rows, and its action tombstones, so that no
// row of an earlier UID space survives the replacement.
void clear_uidvalidity_replacement_namespace_in_transaction(db::Connection& conn, const std::string& account,
                                                            std::string_view mailbox) {
    // Dependent tables go first: their subqueries find message ids through messages, so deleting
    // messages earlier would leave those subqueries empty and the dependent rows behind.
    static constexpr std::string_view kStatements[] = {
        "DELETE FROM message_content_fetches WHERE message_id IN (SELECT id FROM messages WHERE account_id = ? AND "
        "mailbox = ?)",
        "DELETE FROM message_content_cache WHERE message_id IN (SELECT id FROM messages WHERE account_id = ? AND "
        "mailbox = ?)",
        "DELETE FROM starred_attachment_metadata WHERE message_id IN (SELECT id FROM messages WHERE account_id = ? AND "
        "mailbox = ?)",
        "DELETE FROM starred_message_bodies WHERE message_id IN (SELECT id FROM messages WHERE account_id = ? AND "
        "mailbox = ?)",
        "DELETE FROM attachments WHERE message_id IN (SELECT id FROM messages WHERE account_id = ? AND mailbox = ?)",
        "DELETE FROM messages WHERE account_id = ? AND mailbox = ?",
        "DELETE FROM mailbox_action_tombstones WHERE account_id = ? AND mailbox = ?",
    };
    // Every statement takes the same two parameters, account then mailbox.
    for (auto sql : kStatements) conn.prepare(sql).bind_all(account, mailbox).run();
}

// Writes the staged replacement records into messages a page at a time, reading only records whose
// UID also has an inventory item, and paging by the last UID seen rather than by offset so each
// page is one indexed range.
void persist_staged_uidvalidity_replacement_messages_in_transaction(db::Transaction& tx, const std::string& account,
                                                                    std::string_view mailbox,
                                                                    std::string_view generation) {
    auto& conn = tx.connection();
    constexpr std::string_view kSelect =
        "SELECT message.uid, message.message_json FROM mailbox_snapshot_messages AS message JOIN "
        "mailbox_snapshot_items AS item ON item.account_id = message.account_id AND item.mailbox = message.mailbox AND "
        "item.generation = message.generation AND item.uid = message.uid WHERE message.account_id = ? AND "
        "message.mailbox = ? AND message.generation = ?";
    const std::string first_page = std::string(kSelect) + " ORDER BY message.uid ASC LIMIT ?";
    const std::string next_page = std::string(kSelect) + " AND message.uid > ? ORDER BY message.uid ASC LIMIT ?";
    std::optional<std::int64_t> last_uid;
    while (true) {
        // The read statement lives in its own block and goes out of scope before the page is
        // decoded and written on the same connection.
        std::vector<std::pair<std::int64_t, std::string>> page;
        {
            // The first pass has no cursor; each later pass starts strictly above the previous
            // page's last UID.
            auto st = conn.prepare(last_uid ? next_page : first_page);
            if (last_uid)
                st.bind_all(account, mailbox, generation, *last_uid, kReplacementPageSize);
            else
                st.bind_all(account, mailbox, generation, kReplacementPageSize);
            while (st.step()) page.emplace_back(required_int64(st, "uid"), required_text(st, "message_json"));
        }
        // An empty page ends the loop, so a page shorter than the limit costs one more query that
        // returns nothing.
        if (page.empty()) return;
        std::vector<MailSummary> records;
        records.reserve(page.size());
        for (const auto& [uid, text] : page) {
            // The JSON text is decoded under a context label, so a decoding failure names this
            // step.
            auto m = with_context("decode staged snapshot replacement message",
                                  [&json = text] { return mail_summary_from_json_text(json); });
            // The stored JSON carries its own account, mailbox and UID, which must equal the row's
            // keys; a record copied under another UID fails here.
            if (m.account_id != account || m.mailbox != mailbox || m.uid != uid)
                throw Error("staged replacement message does not match its snapshot UID namespace", ErrorKind::invalid_input);
            if (!exists(conn, kUidStaged, account, mailbox, generation, uid))
                throw Error("staged replacement message UID is absent from the finalized snapshot", ErrorKind::invalid_input);
            records.push_back(std::move(m));
        }
        // The page's checks all pass before any of it is written; a failure rolls the whole finalize back.
        persist_messages_with_flag_policy(tx, records, MessageFlagPolicy::Overwrite());
        // Pages are read in ascending UID order, so the back element is the page's largest UID and
        // the next page begins after it.
        last_uid = page.back().first;
    }
}

// Up to this many changed rows are written one statement each; more by one statement for all.
constexpr std::size_t kRowWiseChanges = 64;

// A stored messages row, by rowid, paired with the staged flags it must take.
struct StagedFlags {
    std::int64_t rowid;
    std::int64_t is_read;
    std::int64_t is_flagged;
};

// What a finalize changes in the stored rows of the mailbox: the rows whose flags differ from their staged
// UID's (with the staged flags), and the rows of UIDs that are not staged.
struct StagedDifferences {
    // Rows whose stored flags differ from their staged UID's, in stored UID order.
    std::vector<StagedFlags> flags;
    // Rowids of stored rows whose UID has no staged item; finalize deletes these.
    std::vector<std::int64_t> unlisted;
};

// Both sides are read in UID order, each through its own key, and walked side by side.
StagedDifferences staged_differences(db::Connection& conn, const std::string& account, std::string_view mailbox,
                                     std::string_view generation) {
    // A merge of two ascending UID streams: each stored row is either matched by a staged UID with
    // the same number or listed as unlisted; staged UIDs with no stored row are skipped.
    StagedDifferences out;
    auto staged = conn.prepare(
        "SELECT uid, is_read, is_flagged FROM mailbox_snapshot_items WHERE account_id = ? AND mailbox = ? AND "
        "generation = ? ORDER BY uid");
    staged.bind_all(account, mailbox, generation);
    auto stored = conn.prepare(
        "SELECT rowid, uid, is_read, is_flagged FROM messages WHERE account_id = ? AND mailbox = ? ORDER BY uid");
    stored.bind_all(account, mailbox);
    // The staged cursor is primed once; more_staged turns false when the staged side runs out,
    // after which every remaining stored row is unlisted.
    bool more_staged = staged.step();
    while (stored.step()) {
        const std::int64_t uid = stored.get_int64(1);
        while (more_staged && staged.get_int64(0) < uid) more_staged = staged.step();
        if (!more_staged || staged.get_int64(0) != uid) {
            out.unlisted.push_back(stored.get_int64(0));
            continue;
        }
        // Flags are written as integers; any other stored value is rewritten as the joining statement would
        // rewrite it, or rewritten to the same value.
        const bool same = stored.is_integer(2) && staged.is_integer(1) && stored.get_int64(2) == staged.get_int64(1) &&
                          stored.is_integer(3) && staged.is_integer(2) && stored.get_int64(3) == staged.get_int64(2);
        if (!same)
            out.flags.push_back({stored.get_int64(0), staged.get_int64(1), staged.get_int64(2)});
    }
    return out;
}

}  // namespace

// Returns the generation token callers pass to every later staging call. An existing generation
// whose remote name, UID validity, initial count and uid_next all match is reused with its items
// cleared; otherwise every generation of the mailbox is dropped and a fresh one inserted.
std::string Store::begin_mailbox_snapshot(const Uuid& account_id, std::string_view mailbox,
                                          std::string_view remote_name, std::uint32_t uid_validity,
                                          std::uint32_t initial_exists, std::optional<std::uint32_t> uid_next,
                                          std::optional<std::uint64_t> highest_modseq) const {
    const std::string account = account_id.to_string();
    // A token is drawn on every call but only returned when no generation is reused.
    const std::string fresh = Uuid::new_v4().to_string();
    std::optional<std::string> modseq;
    // The modseq is kept as decimal text: an unsigned 64-bit value above 2^63 - 1 would not fit a
    // signed 64-bit integer column.
    if (highest_modseq) modseq = std::to_string(*highest_modseq);

    auto lease = pool().acquire();
    // An immediate transaction takes the write lock at its start, so the read of the current
    // generation and the writes that follow see no other writer in between.
    db::Transaction tx(*lease, db::Transaction::Kind::Immediate);
    require_live_account(tx, account);

    std::optional<std::string> current;
    {
        auto st = lease->prepare(
            "SELECT generation, remote_name, uid_validity, initial_exists, uid_next FROM mailbox_snapshot_generations "
            "WHERE account_id = ? AND mailbox = ?");
        st.bind_all(account, mailbox);
        if (st.step()) {
            // uid_next is compared as an optional: both absent counts as equal, while absent on
            // one side and present on the other does not.
            std::optional<std::int64_t> stored_next = optional_int64(st, "uid_next");
            std::optional<std::int64_t> given_next;
            if (uid_next) given_next = *uid_next;
            // highest_modseq is left out of the match; a reused generation takes the new value in
            // the update below.
            bool same = required_text(st, "remote_name") == remote_name &&
                        required_int64(st, "uid_validity") == uid_validity &&
                        required_int64(st, "initial_exists") == initial_exists && stored_next == given_next;
            if (same) current = required_text(st, "generation");
        }
    }
    const std::string now = format_store_time(now_utc());
    // Reuse path: the generation keeps its token but its staged inventory is deleted, so the
    // caller stages the full inventory again.
    if (current) {
        lease->prepare(
                 "UPDATE mailbox_snapshot_generations SET highest_modseq = ?, updated_at = ? WHERE account_id = ? AND "
                 "mailbox = ? AND generation = ?")
            .bind_all(modseq, now, account, mailbox, *current)
            .run();
        lease->prepare("DELETE FROM mailbox_snapshot_items WHERE account_id = ? AND mailbox = ? AND generation = ?")
            .bind_all(account, mailbox, *current)
            .run();
        tx.commit();
        return *current;
    }
    // Any generation of this mailbox goes, so a token handed out earlier stops matching
    // kGenerationExists and its staging calls fail as conflicts.
    lease->prepare("DELETE FROM mailbox_snapshot_generations WHERE account_id = ? AND mailbox = ?")
        .bind_all(account, mailbox)
        .run();
    lease->prepare(
             "INSERT INTO mailbox_snapshot_generations(account_id, mailbox, generation, remote_name, uid_validity, "
             "initial_exists, uid_next, highest_modseq, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind_all(account, mailbox, fresh, remote_name, uid_validity, initial_exists, uid_next, modseq, now, now)
        .run();
    tx.commit();
    return fresh;
}

// Adds one page of inventory items to an active generation, binding up to 100 items per statement;
// a UID already staged takes the new flags.
void Store::stage_mailbox_snapshot_page(const Uuid& account_id, std::string_view mailbox, std::string_view generation,
                                        const std::vector<StagedSnapshotItem>& items) const {
    // UID 0 is refused before any database work, so a bad page touches nothing.
    if (std::any_of(items.begin(), items.end(), [](const auto& i) { return i.uid == 0; }))
        throw Error("mailbox snapshot contains UID 0", ErrorKind::invalid_input);
    const std::string account = account_id.to_string();
    auto lease = pool().acquire();
    db::Transaction tx(*lease, db::Transaction::Kind::Immediate);
    // The check runs inside the immediate transaction, so the generation cannot be removed between
    // the check and the inserts.
    if (!exists(*lease, kGenerationExists, account, mailbox, generation))
        fail_after_rollback(tx, "mailbox snapshot generation is not active", ErrorKind::conflict);
    const std::string now = format_store_time(now_utc());
    for (std::size_t begin = 0; begin < items.size(); begin += kStagedItemStatementRows) {
        // Example: 250 items run as statements of 100, 100 and 50 rows.
        const std::size_t count = std::min(kStagedItemStatementRows, items.size() - begin);
        // Full statements are reused; the shorter last one of a page is prepared once.
        auto st = count == kStagedItemStatementRows ? lease->prepare(staged_items_sql(count))
                                                    : lease->prepare_uncached(staged_items_sql(count));
        st.bind_all(account, mailbox, generation, now);
        // Row parameters start at ?5, after the four shared ones bound above, and advance by three
        // per item.
        int at = 5;
        for (std::size_t i = begin; i < begin + count; ++i) {
            st.bind(at++, items[i].uid);
            st.bind(at++, items[i].is_read);
            st.bind(at++, items[i].is_flagged);
        }
        st.run();
    }
    // updated_at is touched even for an empty page, since the generation check still ran.
    lease->prepare(
             "UPDATE mailbox_snapshot_generations SET updated_at = ? WHERE account_id = ? AND mailbox = ? AND "
             "generation = ?")
        .bind_all(now, account, mailbox, generation)
        .run();
    tx.commit();
}

// Lists the staged inventory highest UID first; an inactive generation is a conflict rather than
// an empty list.
std::vector<std::uint32_t> Store::staged_mailbox_snapshot_uids(const Uuid& account_id, std::string_view mailbox,
                                                               std::string_view generation) const {
    const std::string account = account_id.to_string();
    auto lease = pool().acquire();
    if (!exists(*lease, kGenerationExists, account, mailbox, generation))
        throw Error("mailbox snapshot generation is not active", ErrorKind::conflict);
    auto st = lease->prepare(
        "SELECT uid FROM mailbox_snapshot_items WHERE account_id = ? AND mailbox = ? AND generation = ? ORDER BY uid "
        "DESC");
    st.bind_all(account, mailbox, generation);
    return read_staged_uids(st);
}

// Stores replacement records for staged UIDs as JSON, marks each UID's outcome as message and
// clears that UID's sync failure; any UID not staged rolls the whole page back.
void Store::stage_mailbox_snapshot_message_page(const Uuid& account_id, std::string_view mailbox,
                                                std::string_view generation,
                                                const std::vector<MailSummary>& messages) const {
    const std::string account = account_id.to_string();
    // Records are matched against the requested account and mailbox before a connection is taken.
    for (const auto& m : messages)
        if (m.account_id != account || m.mailbox != mailbox)
            throw Error("snapshot replacement message does not match the requested account or mailbox", ErrorKind::invalid_input);
    auto lease = pool().acquire();
    db::Transaction tx(*lease, db::Transaction::Kind::Immediate);
    if (!exists(*lease, kGenerationExists, account, mailbox, generation))
        fail_after_rollback(tx, "mailbox snapshot generation is not active", ErrorKind::conflict);
    const std::string now = format_store_time(now_utc());
    for (const auto& m : messages) {
        if (!exists(*lease, kUidStaged, account, mailbox, generation, m.uid))
            fail_after_rollback(tx, "replacement message UID is absent from the snapshot", ErrorKind::invalid_input);
        auto text = with_context("serialize snapshot replacement message", [&] { return mail_summary_to_json_text(m); });
        lease->prepare(
                 "INSERT INTO mailbox_snapshot_messages(account_id, mailbox, generation, uid, message_json, created_at, "
                 "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(account_id, mailbox, generation, uid) DO UPDATE "
                 "SET message_json=excluded.message_json, updated_at=excluded.updated_at")
            .bind_all(account, mailbox, generation, m.uid, text, now, now)
            .run();
        // A UID earlier marked excluded switches to message here, since the upsert overwrites the
        // outcome.
        lease->prepare(
                 "INSERT INTO mailbox_snapshot_replacement_outcomes(account_id, mailbox, generation, uid, outcome, "
                 "created_at, updated_at) VALUES (?, ?, ?, ?, 'message', ?, ?) ON CONFLICT(account_id, mailbox, "
                 "generation, uid) DO UPDATE SET outcome=excluded.outcome, updated_at=excluded.updated_at")
            .bind_all(account, mailbox, generation, m.uid, now, now)
            .run();
        // The failure row is keyed without a generation, so it is cleared for the mailbox as a
        // whole.
        lease->prepare("DELETE FROM mailbox_sync_failures WHERE account_id = ? AND mailbox = ? AND uid = ?")
            .bind_all(account, mailbox, m.uid)
            .run();
    }
    tx.commit();
}

// Marks staged UIDs whose replacement record will not be written; each one's outcome becomes
// excluded and any record staged earlier for it is deleted, so finalize needs none.
void Store::stage_mailbox_snapshot_excluded_uids(const Uuid& account_id, std::string_view mailbox,
                                                 std::string_view generation,
                                                 const std::vector<std::uint32_t>& uids) const {
    // UID 0 is refused before any database work.
    if (std::find(uids.begin(), uids.end(), 0u) != uids.end())
        throw Error("snapshot excluded outcome contains UID 0", ErrorKind::invalid_input);
    const std::string account = account_id.to_string();
    auto lease = pool().acquire();
    db::Transaction tx(*lease, db::Transaction::Kind::Immediate);
    for (auto uid : uids) {
        if (!exists(*lease, kUidStaged, account, mailbox, generation, uid))
            fail_after_rollback(tx, "excluded replacement UID is absent from the snapshot", ErrorKind::invalid_input);
        // The time is taken per UID, so UIDs of one call can carry different timestamps.
        const std::string now = format_store_time(now_utc());
        lease->prepare(
                 "INSERT INTO mailbox_snapshot_replacement_outcomes(account_id, mailbox, generation, uid, outcome, "
                 "created_at, updated_at) VALUES (?, ?, ?, ?, 'excluded', ?, ?) ON CONFLICT(account_id, mailbox, "
                 "generation, uid) DO UPDATE SET outcome=excluded.outcome, updated_at=excluded.updated_at")
            .bind_all(account, mailbox, generation, uid, now, now)
            .run();
        // A UID moved from message to excluded keeps no staged JSON, so finalize never writes it.
        lease->prepare(
                 "DELETE FROM mailbox_snapshot_messages WHERE account_id = ? AND mailbox = ? AND generation = ? AND "
                 "uid = ?")
            .bind_all(account, mailbox, generation, uid)
            .run();
        lease->prepare("DELETE FROM mailbox_sync_failures WHERE account_id = ? AND mailbox = ? AND uid = ?")
            .bind_all(account, mailbox, uid)
            .run();
    }
    tx.commit();
}

// The UIDs still lacking a message or excluded outcome, highest first: exactly those that make
// finalize with staged replacements refuse to publish.
std::vector<std::uint32_t> Store::staged_mailbox_snapshot_uids_without_replacement_outcome(
    const Uuid& account_id, std::string_view mailbox, std::string_view generation) const {
    const std::string account = account_id.to_string();
    auto lease = pool().acquire();
    if (!exists(*lease, kGenerationExists, account, mailbox, generation))
        throw Error("mailbox snapshot generation is not active", ErrorKind::conflict);
    auto st = lease->prepare(
        "SELECT item.uid FROM mailbox_snapshot_items AS item LEFT JOIN mailbox_snapshot_replacement_outcomes AS outcome "
        "ON outcome.account_id = item.account_id AND outcome.mailbox = item.mailbox AND outcome.generation = "
        "item.generation AND outcome.uid = item.uid WHERE item.account_id = ? AND item.mailbox = ? AND "
        "item.generation = ? AND outcome.uid IS NULL ORDER BY item.uid DESC");
    st.bind_all(account, mailbox, generation);
    return read_staged_uids(st);
}

// Publishes the inventory's flags and deletions over the existing rows, keeping their UID space.
std::uint64_t Store::finalize_mailbox_snapshot(const Uuid& account_id, std::string_view mailbox,
                                               std::string_view generation) const {
    return finalize_mailbox_snapshot_inner(account_id, mailbox, generation, SnapshotReplacementMode::None,
                                           SnapshotHighestUid::LargestStaged());
}

// Publishes after replacing every stored row of the mailbox with the staged replacement records.
std::uint64_t Store::finalize_mailbox_snapshot_with_staged_replacements(const Uuid& account_id,
                                                                        std::string_view mailbox,
                                                                        std::string_view generation) const {
    return finalize_mailbox_snapshot_inner(account_id, mailbox, generation, SnapshotReplacementMode::Staged,
                                           SnapshotHighestUid::LargestStaged());
}

// Publishes a generation in one immediate transaction: it checks the account and generation,
// optionally the inventory count and replacement staging, then rewrites flags, deletes unlisted
// rows, updates catalog and sync state and deletes the generation. Returns how many stored rows
// the inventory comparison deleted.
std::uint64_t Store::finalize_mailbox_snapshot_inner(const Uuid& account_id, std::string_view mailbox,
                                                     std::string_view generation, SnapshotReplacementMode mode,
                                                     SnapshotHighestUid highest_uid,
                                                     bool require_complete_inventory) const {
    const std::string account = account_id.to_string();
    const bool replace = mode == SnapshotReplacementMode::Staged;
    auto lease = pool().acquire();
    auto& conn = *lease;
    // Only the deletions of unlisted rows below add to this; rows cleared by the replacement path
    // do not.
    std::int64_t deleted = 0;
    {
        // The transaction lives in this block so it is committed before threads are rebuilt.
        db::Transaction tx(conn, db::Transaction::Kind::Immediate);
        if (exists(conn, "SELECT EXISTS(SELECT 1 FROM deleted_account_tombstones WHERE account_id = ?)", account))
            fail_after_rollback(tx, "account was removed", ErrorKind::not_found);

        std::string remote_name;
        std::int64_t uid_validity = 0, initial_exists = 0;
        std::optional<std::int64_t> uid_next;
        std::optional<std::string> highest_modseq;
        {
            auto st = conn.prepare(
                "SELECT remote_name, uid_validity, initial_exists, uid_next, highest_modseq FROM "
                "mailbox_snapshot_generations WHERE account_id = ? AND mailbox = ? AND generation = ?");
            st.bind_all(account, mailbox, generation);
            if (!st.step()) {
                // The statement is reset first, so no statement of this connection is still
                // stepping when the transaction rolls back.
                st.reset();
                fail_after_rollback(tx, "mailbox snapshot generation is not active", ErrorKind::conflict);
            }
            remote_name = required_text(st, "remote_name");
            uid_validity = required_int64(st, "uid_validity");
            initial_exists = required_int64(st, "initial_exists");
            uid_next = optional_int64(st, "uid_next");
            highest_modseq = optional_text(st, "highest_modseq");
        }
        // Example: a generation begun with initial_exists 120 and 119 staged items is refused as
        // incomplete.
        if (require_complete_inventory) {
            auto st = conn.prepare(
                "SELECT COUNT(*) FROM mailbox_snapshot_items WHERE account_id = ? AND mailbox = ? AND generation = ?");
            st.bind_all(account, mailbox, generation);
            // COUNT(*) always yields one row, so the step needs no check.
            st.step();
            const std::int64_t items = st.get_int64(0);
            st.reset();
            if (items != initial_exists) fail_after_rollback(tx, "mailbox snapshot inventory is incomplete", ErrorKind::conflict);
        }

        // The stored UID validities are read before mailbox_catalog_state and mailbox_sync_state
        // are overwritten below; the tombstone check compares against these older values. UNION
        // drops duplicates.
        std::vector<std::int64_t> stored_validities;
        {
            auto st = conn.prepare(
                "SELECT uid_validity FROM mailbox_catalog_state WHERE account_id = ? AND mailbox = ? UNION SELECT "
                "uid_validity FROM mailbox_sync_state WHERE account_id = ? AND mailbox = ? AND uid_validity IS NOT "
                "NULL");
            st.bind_all(account, mailbox, account, mailbox);
            while (st.step()) stored_validities.push_back(required_int64(st, "uid_validity"));
        }

        if (replace) {
            // Every staged UID must have an outcome; only if none is missing is the second query
            // run, for message outcomes with no staged record.
            bool missing_outcome = exists(
                conn,
                "SELECT EXISTS(SELECT 1 FROM mailbox_snapshot_items AS item LEFT JOIN "
                "mailbox_snapshot_replacement_outcomes AS outcome ON outcome.account_id = item.account_id AND "
                "outcome.mailbox = item.mailbox AND outcome.generation = item.generation AND outcome.uid = item.uid "
                "WHERE item.account_id = ? AND item.mailbox = ? AND item.generation = ? AND outcome.uid IS NULL)",
                account, mailbox, generation);
            bool missing_record =
                !missing_outcome &&
                exists(conn,
                       "SELECT EXISTS(SELECT 1 FROM mailbox_snapshot_items AS item JOIN "
                       "mailbox_snapshot_replacement_outcomes AS outcome ON outcome.account_id = item.account_id AND "
                       "outcome.mailbox = item.mailbox AND outcome.generation = item.generation AND outcome.uid = "
                       "item.uid AND outcome.outcome = 'message' LEFT JOIN mailbox_snapshot_messages AS message ON "
                       "message.account_id = item.account_id AND message.mailbox = item.mailbox AND "
                       "message.generation = item.generation AND message.uid = item.uid WHERE item.account_id = ? AND "
                       "item.mailbox = ? AND item.generation = ? AND message.uid IS NULL)",
                       account, mailbox, generation);
            if (missing_outcome || missing_record)
                fail_after_rollback(tx, "staged replacement snapshot is incomplete and cannot be published", ErrorKind::conflict);
            // The old rows are cleared before the records are written, so afterwards messages
            // holds only the staged replacement records and the comparison below runs against
            // them.
            clear_uidvalidity_replacement_namespace_in_transaction(conn, account, mailbox);
            persist_staged_uidvalidity_replacement_messages_in_transaction(tx, account, mailbox, generation);
        }

        // The cache holds only unflagged messages; starred copies only flagged ones. Each row of those small
        // tables looks up its own message: listing every staged message first costs a whole mailbox's scan.
        conn.prepare(
                "DELETE FROM message_content_cache WHERE EXISTS (SELECT 1 FROM messages AS message JOIN "
                "mailbox_snapshot_items AS staged ON staged.account_id = message.account_id AND staged.mailbox = "
                "message.mailbox AND staged.uid = message.uid WHERE message.id = message_content_cache.message_id AND "
                "staged.account_id = ? AND staged.mailbox = ? AND staged.generation = ? AND staged.is_flagged = 1)")
            .bind_all(account, mailbox, generation)
            .run();
        conn.prepare(
                "DELETE FROM starred_message_bodies WHERE EXISTS (SELECT 1 FROM messages AS message JOIN "
                "mailbox_snapshot_items AS staged ON staged.account_id = message.account_id AND staged.mailbox = "
                "message.mailbox AND staged.uid = message.uid WHERE message.id = starred_message_bodies.message_id "
                "AND staged.account_id = ? AND staged.mailbox = ? AND staged.generation = ? AND staged.is_flagged = 0)")
            .bind_all(account, mailbox, generation)
            .run();
        conn.prepare(
                "DELETE FROM starred_attachment_metadata WHERE EXISTS (SELECT 1 FROM messages AS message JOIN "
                "mailbox_snapshot_items AS staged ON staged.account_id = message.account_id AND staged.mailbox = "
                "message.mailbox AND staged.uid = message.uid WHERE message.id = starred_attachment_metadata.message_id "
                "AND staged.account_id = ? AND staged.mailbox = ? AND staged.generation = ? AND staged.is_flagged = 0)")
            .bind_all(account, mailbox, generation)
            .run();

        // The server's flags replace the stored ones for every staged UID, and a row no staged UID names goes.
        // Both are found in one walk of the staged UIDs beside the stored ones: after a first or an unchanged
        // sync nothing differs, and a lookup of every staged UID among the rows (and back) costs several
        // times the walk. A few rows are written by rowid; many by the statements that join the tables.
        const StagedDifferences differences = staged_differences(conn, account, mailbox, generation);
        // Example: 65 changed rows go through the one joining update; 64 go row by row by rowid.
        if (differences.flags.size() > kRowWiseChanges) {
            conn.prepare(
                    "UPDATE messages SET is_read = staged.is_read, is_flagged = staged.is_flagged FROM "
                    "mailbox_snapshot_items AS staged WHERE staged.account_id = messages.account_id AND staged.mailbox "
                    "= messages.mailbox AND staged.uid = messages.uid AND staged.generation = ? AND "
                    "messages.account_id = ? AND messages.mailbox = ? AND (messages.is_read IS NOT staged.is_read OR "
                    "messages.is_flagged IS NOT staged.is_flagged)")
                .bind_all(generation, account, mailbox)
                .run();
        } else {
            for (const auto& change : differences.flags)
                conn.prepare("UPDATE messages SET is_read = ?, is_flagged = ? WHERE rowid = ?")
                    .bind_all(change.is_read, change.is_flagged, change.rowid)
                    .run();
        }
        if (differences.unlisted.size() > kRowWiseChanges) {
            // The joining delete removes the same rows staged_differences listed as unlisted; its
            // result is kept as the deleted count.
            deleted = conn.prepare(
                              "DELETE FROM messages WHERE account_id = ? AND mailbox = ? AND NOT EXISTS (SELECT 1 FROM "
                              "mailbox_snapshot_items AS staged WHERE staged.account_id = messages.account_id AND "
                              "staged.mailbox = messages.mailbox AND staged.generation = ? AND staged.uid = "
                              "messages.uid)")
                          .bind_all(account, mailbox, generation)
                          .run();
        } else {
            // Each rowid delete's result is added to the deleted count.
            for (std::int64_t rowid : differences.unlisted)
                deleted += conn.prepare("DELETE FROM messages WHERE rowid = ?").bind_all(rowid).run();
        }
        // A sync failure for a UID the server no longer lists is dropped.
        conn.prepare(
                "DELETE FROM mailbox_sync_failures WHERE account_id = ? AND mailbox = ? AND NOT EXISTS (SELECT 1 FROM "
                "mailbox_snapshot_items AS staged WHERE staged.account_id = mailbox_sync_failures.account_id AND "
                "staged.mailbox = mailbox_sync_failures.mailbox AND staged.generation = ? AND staged.uid = "
                "mailbox_sync_failures.uid)")
            .bind_all(account, mailbox, generation)
            .run();

        const std::string now = format_store_time(now_utc());
        // The catalog takes the values recorded at begin: remote_total is the initial count and
        // historical_complete is set to 1.
        conn.prepare(
                "INSERT INTO mailbox_catalog_state(account_id, mailbox, remote_name, uid_validity, remote_total, "
                "historical_complete, uid_next, highest_modseq, updated_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?) ON "
                "CONFLICT(account_id, mailbox) DO UPDATE SET remote_name=excluded.remote_name, "
                "uid_validity=excluded.uid_validity, remote_total=excluded.remote_total, "
                "historical_complete=excluded.historical_complete, uid_next=excluded.uid_next, "
                "highest_modseq=excluded.highest_modseq, updated_at=excluded.updated_at")
            .bind_all(account, mailbox, remote_name, uid_validity, initial_exists, uid_next, highest_modseq, now)
            .run();

        // Tombstones name UIDs of the old UID space: under a new UIDVALIDITY they would hide new messages.
        if (std::any_of(stored_validities.begin(), stored_validities.end(),
                        [&](std::int64_t v) { return v != uid_validity; }))
            conn.prepare("DELETE FROM mailbox_action_tombstones WHERE account_id = ? AND mailbox = ?")
                .bind_all(account, mailbox)
                .run();

        // MAX(uid) over an empty inventory yields NULL, so highest stays empty; with neither
        // option set it is also empty and stored as NULL.
        std::optional<std::int64_t> highest;
        if (highest_uid.largest_staged) {
            auto st = conn.prepare(
                "SELECT MAX(uid) FROM mailbox_snapshot_items WHERE account_id = ? AND mailbox = ? AND generation = ?");
            st.bind_all(account, mailbox, generation);
            if (st.step()) highest = st.get<std::optional<std::int64_t>>(0);
        } else if (highest_uid.supplied) {
            highest = *highest_uid.supplied;
        }
        // initialized_at is rewritten on each finalize, not only the first.
        conn.prepare(
                "INSERT INTO mailbox_sync_state(account_id, mailbox, initialized_at, highest_uid, uid_validity) VALUES "
                "(?, ?, ?, ?, ?) ON CONFLICT(account_id, mailbox) DO UPDATE SET initialized_at=excluded.initialized_at, "
                "highest_uid=excluded.highest_uid, uid_validity=excluded.uid_validity")
            .bind_all(account, mailbox, now, highest, uid_validity)
            .run();

        // After this the token is no longer active: later staging calls on it fail as conflicts.
        conn.prepare("DELETE FROM mailbox_snapshot_generations WHERE account_id = ? AND mailbox = ? AND generation = ?")
            .bind_all(account, mailbox, generation)
            .run();
        tx.commit();
    }
    // Threads are rebuilt after the commit, only when rows were deleted or replaced.
    if (deleted > 0 || replace) rebuild_threads_on(conn, account);
    return static_cast<std::uint64_t>(deleted);
}

// Drops the generation row outside any transaction; a token that matches nothing deletes nothing
// and raises no error.
void Store::discard_mailbox_snapshot(const Uuid& account_id, std::string_view mailbox,
                                     std::string_view generation) const {
    auto lease = pool().acquire();
    lease->prepare("DELETE FROM mailbox_snapshot_generations WHERE account_id = ? AND mailbox = ? AND generation = ?")
        .bind_all(account_id.to_string(), mailbox, generation)
        .run();
}

}  // namespace pelso
