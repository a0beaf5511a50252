/*
 * Applies server-reported CHANGEDSINCE flag changes to stored messages and prunes obsolete
 * mailboxes of a special family. apply_complete_delta handles one mailbox inside a transaction its
 * caller owns. It checks the stored catalogue row against the delta's identity, rewrites only
 * flags that differ, drops the body copies the new flag state no longer wants, then updates the
 * counters if they moved. The single-delta Store method wraps one call in an immediate
 * transaction, while the batch method tries every delta in one transaction and falls back to one
 * transaction per delta. Pruning deletes message child rows before the rows they hang on, commits,
 * then rebuilds the account's threads.
 */
#include "pelso/storage/conversation.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/time.hpp"

#include <limits>

namespace pelso {

namespace {

// The tables that hang on message rows, cleared before the rows themselves.
constexpr const char* kMessageChildTables[] = {"message_content_fetches", "message_content_cache",
                                               "starred_attachment_metadata", "starred_message_bodies",
                                               "attachments"};
// The tables keyed by account and mailbox.
constexpr const char* kMailboxTables[] = {"messages",
                                          "mailbox_catalog_state",
                                          "mailbox_sync_state",
                                          "mailbox_snapshot_generations",
                                          "mailbox_sync_failures",
                                          "mailbox_action_tombstones"};

}  // namespace

namespace {

// One mailbox's delta inside the caller's transaction, which the caller rolls back when this throws.
void apply_complete_delta(db::Connection& conn, const std::string& account, const CompleteMailboxFlagDelta& delta) {
    const std::string_view mailbox = delta.mailbox;
    // The modseq is compared with, and written to, the catalogue as decimal text, so a value above
    // the int64 range keeps its digits.
    std::optional<std::string> modseq_text;
    if (delta.highest_modseq) modseq_text = std::to_string(*delta.highest_modseq);
    bool stable = false;
    // The counters already stored: an unchanged mailbox (every repeated sync of a quiet account) then
    // writes no page at all, so its transaction commits nothing to the log and syncs nothing to disk.
    bool counters_unchanged = false;
    {
        auto guard = conn.prepare(
            "SELECT remote_name, uid_validity, historical_complete, remote_total, uid_next, highest_modseq "
            "FROM mailbox_catalog_state WHERE account_id = ? AND mailbox = ?");
        guard.bind_all(account, mailbox);
        // With no catalogue row, stable stays false, so an unknown mailbox is rejected below as a
        // conflict. So is one whose remote name or UIDVALIDITY changed, or whose history is not
        // yet complete.
        if (guard.step()) {
            stable = guard.get<std::string>("remote_name") == delta.remote_name &&
                     guard.get<std::int64_t>("uid_validity") == static_cast<std::int64_t>(delta.uid_validity) &&
                     guard.get<bool>("historical_complete");
            const auto stored_uid_next = guard.get<std::optional<std::int64_t>>("uid_next");
            // All three counters must match, and an absent uid_next equals only a NULL column;
            // e.g. a stored remote_total of 120 against a delta of 121 forces the update at the
            // end.
            counters_unchanged =
                guard.get<std::int64_t>("remote_total") == static_cast<std::int64_t>(delta.remote_total) &&
                stored_uid_next == (delta.uid_next ? std::optional<std::int64_t>(*delta.uid_next) : std::nullopt) &&
                guard.get<std::optional<std::string>>("highest_modseq") == modseq_text;
        }
    }
    if (!stable) throw Error("cannot apply CHANGEDSINCE delta without a stable mailbox catalogue", ErrorKind::conflict);

    // A flag the server reports as it is stored is left alone rather than rewritten in place.
    auto set_flags = conn.prepare(
        "UPDATE messages SET is_read = ?, is_flagged = ? WHERE account_id = ? AND mailbox = ? AND uid = ? "
        "AND (is_read != ? OR is_flagged != ?)");
    // The cache holds only unflagged messages, the starred copies only flagged ones.
    auto drop_cached = conn.prepare(
        "DELETE FROM message_content_cache WHERE message_id IN "
        "(SELECT id FROM messages WHERE account_id = ? AND mailbox = ? AND uid = ?)");
    auto drop_starred_body = conn.prepare(
        "DELETE FROM starred_message_bodies WHERE message_id IN "
        "(SELECT id FROM messages WHERE account_id = ? AND mailbox = ? AND uid = ?)");
    auto drop_starred_attachments = conn.prepare(
        "DELETE FROM starred_attachment_metadata WHERE message_id IN "
        "(SELECT id FROM messages WHERE account_id = ? AND mailbox = ? AND uid = ?)");
    for (const auto& change : delta.changes) {
        set_flags.reset();
        // The new flags are bound twice, once for SET and once for the guard, so a row already
        // holding them, or a UID with no row, updates nothing.
        set_flags.bind_all(change.is_read, change.is_flagged, account, mailbox, change.uid, change.is_read,
                           change.is_flagged)
            .run();
        // The copies follow the new flag even when the flag row did not change: a flagged message
        // loses its cached body, and an unflagged one loses its starred body and starred
        // attachment metadata. Deleting absent copies does nothing.
        if (change.is_flagged) {
            drop_cached.reset();
            drop_cached.bind_all(account, mailbox, change.uid).run();
        } else {
            drop_starred_body.reset();
            drop_starred_body.bind_all(account, mailbox, change.uid).run();
            drop_starred_attachments.reset();
            drop_starred_attachments.bind_all(account, mailbox, change.uid).run();
        }
    }

    // The row was read above in this transaction with the same identity, so it is still there; its
    // updated_at keeps the time of its last change.
    if (counters_unchanged) return;
    // Matching on remote_name and uid_validity as well as the key makes this a second identity
    // check; anything but exactly one row updated throws, and the caller rolls back.
    auto updated = conn.prepare(
                           "UPDATE mailbox_catalog_state SET remote_total = ?, uid_next = ?, highest_modseq = ?, "
                           "updated_at = ? WHERE account_id = ? AND mailbox = ? AND remote_name = ? AND uid_validity = ?")
                       .bind_all(static_cast<std::int64_t>(delta.remote_total), delta.uid_next, modseq_text,
                                 format_store_time(now_utc()), account, mailbox, delta.remote_name,
                                 delta.uid_validity)
                       .run();
    if (updated != 1) throw Error("mailbox identity changed while applying CHANGEDSINCE delta", ErrorKind::conflict);
}

// Rejects a delta before any write: IMAP never assigns UID 0, and a remote_total above the int64
// maximum could not survive the casts to std::int64_t used to compare and store it.
void check_complete_delta(const CompleteMailboxFlagDelta& delta) {
    for (const auto& change : delta.changes)
        if (change.uid == 0) throw Error("CHANGEDSINCE flag delta contains UID 0", ErrorKind::invalid_input);
    if (delta.remote_total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw Error("out of range integral type conversion attempted").with_context("remote mailbox total is invalid");
}

}  // namespace

// An immediate transaction takes the write lock before the catalogue row is read, so no other
// writer can change that row between the check and the writes. Any error rolls back and is
// rethrown.
void Store::apply_complete_mailbox_changed_since_flags(const Uuid& account_id, std::string_view mailbox,
                                                       std::string_view remote_name, std::uint32_t uid_validity,
                                                       const std::vector<MailboxFlagChange>& changes,
                                                       std::uint64_t remote_total,
                                                       std::optional<std::uint32_t> uid_next,
                                                       std::optional<std::uint64_t> highest_modseq) const {
    const CompleteMailboxFlagDelta delta{std::string(mailbox), std::string(remote_name), uid_validity, changes,
                                         remote_total, uid_next, highest_modseq};
    check_complete_delta(delta);
    const std::string account = account_id.to_string();
    auto conn = pool().acquire();
    db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
    try {
        apply_complete_delta(*conn, account, delta);
    } catch (...) {
        tx.rollback();
        throw;
    }
    tx.commit();
}

// Tries the whole batch in one transaction first. If any delta fails, that transaction is rolled
// back, its exception is dropped, and every delta is reapplied in its own transaction. E.g. with
// three deltas where the second conflicts, the first is committed, the second's error propagates,
// and the third is never attempted.
void Store::apply_complete_mailbox_changed_since_flags(const Uuid& account_id,
                                                       const std::vector<CompleteMailboxFlagDelta>& deltas) const {
    bool applied = false;
    {
        const std::string account = account_id.to_string();
        auto conn = pool().acquire();
        db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
        try {
            for (const auto& delta : deltas) {
                check_complete_delta(delta);
                apply_complete_delta(*conn, account, delta);
            }
            applied = true;
        } catch (...) {
            tx.rollback();
        }
        // The commit sits outside the try, so a failing commit reaches the caller directly instead
        // of starting the replay.
        if (applied) tx.commit();
    }
    if (applied) return;
    // Each on its own: those before the one that fails are kept, and its error is what the caller sees.
    for (const auto& delta : deltas)
        apply_complete_mailbox_changed_since_flags(account_id, delta.mailbox, delta.remote_name, delta.uid_validity,
                                                   delta.changes, delta.remote_total, delta.uid_next,
                                                   delta.highest_modseq);
}

// Deletes the root key and every "family::" sub-key of a special family, except the keys in keep,
// together with their messages and the rows hanging on them. All deletes share one transaction,
// and threads are rebuilt only after it commits.
void Store::prune_obsolete_mailbox_family_namespaces(const Uuid& account_id, std::string_view family,
                                                     const std::vector<std::string>& keep) const {
    // The family must be its own root: a sub-key, whose mailbox_family differs from itself, is
    // rejected, and so is a keep key from another family.
    if (family.empty() || mailbox_family(family) != family)
        throw Error("mailbox family must be a non-empty root key", ErrorKind::invalid_input);
    // Only the fixed special families are pruned, so the family text never needs escaping.
    if (!is_special_mailbox_family(family)) throw Error("mailbox family is not a special mailbox family", ErrorKind::invalid_input);
    for (const auto& key : keep)
        if (mailbox_family(key) != family) throw Error("mailbox keep set contains another family", ErrorKind::invalid_input);

    // The root key and every key beginning with the family and "::", compared case-sensitively.
    const std::string prefix = std::string(family) + "::";
    // substr compares the first prefix.size() characters exactly; e.g. a family "F" gives the
    // prefix "F::" of length 3, which matches "F::Old" but neither "Fx" nor "f::Old".
    std::string condition = "account_id = ? AND (mailbox = ? OR substr(mailbox, 1, ?) = ?)";
    if (!keep.empty()) {
        // There is one placeholder per keep key; with keep empty the clause is left out and the
        // whole family is pruned.
        condition += " AND mailbox NOT IN (";
        for (size_t i = 0; i < keep.size(); ++i) condition += i == 0 ? "?" : ", ?";
        condition += ")";
    }
    const std::string account = account_id.to_string();
    // Binds in the order the placeholders appear in condition: account, root key, prefix length,
    // prefix, then each keep key. Every statement below embeds condition exactly once, so one
    // binder serves them all.
    auto bind_condition = [&](db::Statement& stmt) {
        int i = 0;
        stmt.bind(++i, account);
        stmt.bind(++i, family);
        stmt.bind(++i, static_cast<std::int64_t>(prefix.size()));
        stmt.bind(++i, prefix);
        for (const auto& key : keep) stmt.bind(++i, key);
    };

    {
        auto conn = pool().acquire();
        db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
        // Child rows go first because they are found through a subquery on messages, whose rows
        // the next loop deletes.
        for (const char* table : kMessageChildTables) {
            // The statement is uncached because its text varies with the table and the number of
            // keep placeholders.
            auto stmt = conn->prepare_uncached(std::string("DELETE FROM ") + table +
                                               " WHERE message_id IN (SELECT id FROM messages WHERE " + condition + ")");
            bind_condition(stmt);
            stmt.run();
        }
        for (const char* table : kMailboxTables) {
            auto stmt = conn->prepare_uncached(std::string("DELETE FROM ") + table + " WHERE " + condition);
            bind_condition(stmt);
            stmt.run();
        }
        tx.commit();
    }
    rebuild_threads_for_account(account);
}

}  // namespace pelso
