#include "pelso/storage/store.hpp"

#include "pelso/support/time.hpp"
#include "storage/store_support.hpp"

#include <algorithm>
#include <array>

namespace pelso {

using namespace storage_detail;

namespace {

// What hangs on a row by its id and must not follow it to a new place: the body cache, the starred copy
// and its attachment list, and a fetch claim. Attachment rows follow the row.
constexpr std::array<std::string_view, 4> kLocalCopyTables = {
    "message_content_cache", "starred_attachment_metadata", "starred_message_bodies", "message_content_fetches"};

// Keeps any synchronisation from bringing the message back to this place.
void write_tombstone(db::Connection& conn, const std::string& account, std::string_view mailbox, std::uint32_t uid,
                     const std::string& now) {
    conn.prepare(
            "INSERT OR REPLACE INTO mailbox_action_tombstones(account_id, mailbox, uid, created_at) VALUES (?, ?, ?, ?)")
        .bind_all(account, mailbox, uid, now)
        .run();
}

void delete_row(db::Connection& conn, const std::string& account, std::string_view mailbox, std::uint32_t uid) {
    conn.prepare("DELETE FROM messages WHERE account_id = ? AND mailbox = ? AND uid = ?")
        .bind_all(account, mailbox, uid)
        .run();
}

void drop_local_copies(db::Connection& conn, const std::string& account, std::string_view mailbox,
                       std::uint32_t uid) {
    for (std::string_view table : kLocalCopyTables)
        conn.prepare("DELETE FROM " + std::string(table) +
                     " WHERE message_id IN (SELECT id FROM messages WHERE account_id = ? AND mailbox = ? AND uid = ?)")
            .bind_all(account, mailbox, uid)
            .run();
}

// The row takes the id of its new place; every other column stays.
void rekey_row(db::Connection& conn, const Uuid& account_id, std::string_view mailbox, std::uint32_t uid,
               std::string_view destination, std::uint32_t destination_uid) {
    conn.prepare("UPDATE messages SET id = ?, mailbox = ?, uid = ? WHERE account_id = ? AND mailbox = ? AND uid = ?")
        .bind_all(stable_message_id(account_id, destination, destination_uid), destination, destination_uid,
                  account_id.to_string(), mailbox, uid)
        .run();
}

}  // namespace

void Store::move_message(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid,
                         std::string_view destination, std::optional<std::uint32_t> destination_uid) const {
    const std::string account = account_id.to_string();
    // A permanent deletion has no place to go to, whatever UID a caller passes.
    const bool rekey = destination_uid.has_value() && !destination.empty();
    const std::uint32_t new_uid = destination_uid.value_or(0);
    auto lease = pool().acquire();
    db::Connection& conn = *lease;
    db::Transaction tx(conn, db::Transaction::Kind::Immediate);
    write_tombstone(conn, account, mailbox, uid, format_store_time(now_utc()));
    if (!rekey) {
        delete_row(conn, account, mailbox, uid);
    } else {
        // Whatever stood at the destination goes, with its cached body, before the row takes its place.
        delete_row(conn, account, destination, new_uid);
        drop_local_copies(conn, account, mailbox, uid);
        rekey_row(conn, account_id, mailbox, uid, destination, new_uid);
    }
    tx.commit();
}

void Store::move_messages_to_destination(const Uuid& account_id,
                                         const std::vector<std::pair<std::string, std::uint32_t>>& places,
                                         std::string_view destination,
                                         std::optional<std::uint32_t> destination_uid) const {
    std::vector<std::pair<std::string, std::uint32_t>> unique;
    for (const auto& place : places)
        if (std::find(unique.begin(), unique.end(), place) == unique.end()) unique.push_back(place);
    if (unique.empty()) return;

    const std::string account = account_id.to_string();
    auto lease = pool().acquire();
    db::Connection& conn = *lease;
    db::Transaction tx(conn, db::Transaction::Kind::Immediate);
    const std::string now = format_store_time(now_utc());
    for (const auto& [mailbox, uid] : unique) write_tombstone(conn, account, mailbox, uid, now);

    if (!destination_uid) {
        for (const auto& [mailbox, uid] : unique) delete_row(conn, account, mailbox, uid);
        tx.commit();
        return;
    }

    const std::pair<std::string, std::uint32_t>* source = nullptr;
    for (const auto& place : unique) {
        if (exists(conn, "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id = ? AND mailbox = ? AND uid = ?)",
                   account, place.first, place.second)) {
            source = &place;
            break;
        }
    }
    if (!source) {
        tx.commit();
        return;
    }
    for (const auto& [mailbox, uid] : unique) drop_local_copies(conn, account, mailbox, uid);
    delete_row(conn, account, destination, *destination_uid);
    for (const auto& place : unique)
        if (place != *source) delete_row(conn, account, place.first, place.second);
    rekey_row(conn, account_id, source->first, source->second, destination, *destination_uid);
    tx.commit();
}

}  // namespace pelso
