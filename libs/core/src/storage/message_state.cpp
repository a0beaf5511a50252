/*
 * Changes a message's starred, read and category state, each call on its own pooled connection.
 * Starring and unstarring also decide which local body copy is kept.
 */
#include "pelso/storage/store.hpp"

#include "pelso/support/error.hpp"

#include <algorithm>
#include <array>

namespace pelso {

namespace {

// The only categories a user may assign; any other value is rejected before a connection is taken.
constexpr std::array<std::string_view, 5> kUserCategories = {"people", "transactions", "notifications",
                                                             "newsletters", "other"};

}  // namespace

void Store::set_message_flagged(std::string_view message_id, bool flagged) const {
    auto lease = pool().acquire();
    db::Connection& conn = *lease;
    // Flag and body copies change in one transaction, so no reader sees the new flag with the old
    // copies.
    db::Transaction tx(conn);
    conn.prepare("UPDATE messages SET is_flagged = ? WHERE id = ?").bind_all(flagged, message_id).run();
    if (flagged) {
        // The starred copy takes over from the cache, which may evict at any time.
        conn.prepare("DELETE FROM message_content_cache WHERE message_id = ?").bind_all(message_id).run();
    } else {
        // Unstarring drops the starred body and its attachment list, so only the evictable cache
        // can hold the body afterwards.
        conn.prepare("DELETE FROM starred_message_bodies WHERE message_id = ?").bind_all(message_id).run();
        conn.prepare("DELETE FROM starred_attachment_metadata WHERE message_id = ?").bind_all(message_id).run();
    }
    tx.commit();
}

void Store::set_message_read(std::string_view message_id, bool read) const {
    auto lease = pool().acquire();
    lease->prepare("UPDATE messages SET is_read = ? WHERE id = ?").bind_all(read, message_id).run();
}

// A user's choice is stored with confidence 1 and source 'user', which sets it apart from model
// classifications.
void Store::set_message_category(std::string_view message_id, std::string_view category) const {
    if (std::find(kUserCategories.begin(), kUserCategories.end(), category) == kUserCategories.end())
        throw Error("unknown mail category", ErrorKind::invalid_input);
    auto lease = pool().acquire();
    lease
        ->prepare("UPDATE messages SET category = ?, classification_confidence = 1, classification_source = 'user' "
                  "WHERE id = ?")
        .bind_all(category, message_id)
        .run();
}

}  // namespace pelso
