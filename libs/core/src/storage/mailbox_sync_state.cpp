// The INBOX header path's view of the mailbox's sync state: the trusted highest UID, and the reset of
// derived data when the server renumbered the mailbox.

#include "pelso/storage/store.hpp"

#include "storage/row_values.hpp"
#include "storage/store_support.hpp"

#include <limits>

namespace pelso {

using namespace storage_detail;

namespace {

// Bound to (account, mailbox); the generation and failure statements also to the new UIDVALIDITY.
constexpr std::string_view kResetDerivedData[] = {
    "DELETE FROM message_content_cache WHERE message_id IN (SELECT id FROM messages WHERE account_id = ? AND "
    "mailbox = ?)",
    "DELETE FROM starred_message_bodies WHERE message_id IN (SELECT id FROM messages WHERE account_id = ? AND "
    "mailbox = ?)",
    "DELETE FROM starred_attachment_metadata WHERE message_id IN (SELECT id FROM messages WHERE account_id = ? AND "
    "mailbox = ?)",
    "DELETE FROM attachments WHERE message_id IN (SELECT id FROM messages WHERE account_id = ? AND mailbox = ?)",
};

std::optional<std::uint32_t> as_uid(std::optional<std::int64_t> value) {
    if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

MailboxSyncPreparation Store::prepare_mailbox_sync(const Uuid& account_id, std::string_view mailbox,
                                                   std::optional<std::uint32_t> server_uid_validity) const {
    const std::string account = account_id.to_string();
    auto lease = pool().acquire();
    auto& conn = *lease;

    bool state_exists = false;
    std::optional<std::int64_t> state_highest_uid, state_validity, catalog_validity;
    {
        auto st = conn.prepare(
            "SELECT initialized_at, highest_uid, uid_validity FROM mailbox_sync_state WHERE account_id = ? AND "
            "mailbox = ?");
        st.bind_all(account, mailbox);
        if (st.step()) {
            state_exists = true;
            state_highest_uid = optional_int64(st, "highest_uid");
            state_validity = optional_int64(st, "uid_validity");
        }
    }
    {
        auto st = conn.prepare("SELECT uid_validity FROM mailbox_catalog_state WHERE account_id = ? AND mailbox = ?");
        st.bind_all(account, mailbox);
        if (st.step()) catalog_validity = optional_int64(st, "uid_validity");
    }
    const std::optional<std::int64_t> stored_validity = state_validity ? state_validity : catalog_validity;
    const std::optional<std::uint32_t> highest_uid = state_exists ? as_uid(state_highest_uid) : std::nullopt;

    if (!server_uid_validity) return {highest_uid, false};
    const auto server_validity = static_cast<std::int64_t>(*server_uid_validity);
    if (!stored_validity || *stored_validity == server_validity) {
        conn.prepare(
                "UPDATE mailbox_sync_state SET uid_validity = COALESCE(uid_validity, ?) WHERE account_id = ? AND "
                "mailbox = ?")
            .bind_all(server_validity, account, mailbox)
            .run();
        return {highest_uid, false};
    }

    // The messages stay visible until the replacement snapshot is finalised; only what hangs off the old
    // UIDs goes now. The sync state keeps the old UIDVALIDITY, so every call until then resets again.
    db::Transaction tx(conn, db::Transaction::Kind::Immediate);
    for (auto sql : kResetDerivedData) conn.prepare(sql).bind_all(account, mailbox).run();
    // A replacement for the new UIDVALIDITY already under way keeps its staged snapshot and failures.
    const bool replacement_under_way =
        exists(conn,
               "SELECT EXISTS(SELECT 1 FROM mailbox_snapshot_generations WHERE account_id = ? AND mailbox = ? AND "
               "uid_validity = ?)",
               account, mailbox, server_validity);
    if (!replacement_under_way) {
        conn.prepare(
                "DELETE FROM mailbox_snapshot_generations WHERE account_id = ? AND mailbox = ? AND uid_validity != ?")
            .bind_all(account, mailbox, server_validity)
            .run();
        conn.prepare("DELETE FROM mailbox_sync_failures WHERE account_id = ? AND mailbox = ?")
            .bind_all(account, mailbox)
            .run();
    }
    tx.commit();
    return {std::nullopt, true};
}

std::set<std::string> Store::stored_mailbox_family_keys(const Uuid& account_id, std::string_view family) const {
    static constexpr std::string_view kStateTables[] = {"mailbox_catalog_state", "mailbox_sync_state",
                                                        "mailbox_snapshot_generations", "mailbox_sync_failures",
                                                        "mailbox_action_tombstones"};
    const std::string account = account_id.to_string();
    // Every key of the family sorts from the family itself up to, not including, the family and ";"
    // (the character after ":"); the range also holds keys of no family, which are filtered out.
    const std::string low(family);
    const std::string high = low + ";";
    const std::string prefix = low + "::";
    std::set<std::string> keys;
    auto lease = pool().acquire();
    for (auto table : kStateTables) {
        auto st = lease->prepare_uncached("SELECT DISTINCT mailbox FROM " + std::string(table) +
                                          " WHERE account_id = ? AND mailbox >= ? AND mailbox < ?");
        st.bind_all(account, low, high);
        while (st.step()) keys.insert(required_text(st, "mailbox"));
    }
    // Messages are many: one index seek per distinct key instead of a scan of the family's rows.
    auto next = lease->prepare(
        "SELECT mailbox FROM messages WHERE account_id = ? AND mailbox > ? AND mailbox < ? ORDER BY mailbox LIMIT 1");
    auto first = lease->prepare(
        "SELECT mailbox FROM messages WHERE account_id = ? AND mailbox >= ? AND mailbox < ? ORDER BY mailbox LIMIT 1");
    first.bind_all(account, low, high);
    std::optional<std::string> key;
    if (first.step()) key = required_text(first, "mailbox");
    while (key) {
        keys.insert(*key);
        next.reset();
        next.bind_all(account, *key, high);
        key.reset();
        if (next.step()) key = required_text(next, "mailbox");
    }
    std::erase_if(keys, [&](const std::string& k) { return k != low && !k.starts_with(prefix); });
    return keys;
}

}  // namespace pelso
