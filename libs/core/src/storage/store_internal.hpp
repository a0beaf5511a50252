#pragma once

// What the core's own modules and white-box tests reach inside a Store beyond its public operations:
// its connection pool, and the finalize behind both public finalizes with its highest-UID and inventory
// choices. Found by argument-dependent lookup: `store_pool(store)`.

#include "pelso/storage/store.hpp"

namespace pelso {

struct StoreInternals {
    static db::Pool& pool(const Store& store) { return store.pool(); }
    static std::uint64_t finalize_mailbox_snapshot_inner(const Store& store, const Uuid& account_id,
                                                         std::string_view mailbox, std::string_view generation,
                                                         SnapshotReplacementMode mode, SnapshotHighestUid highest_uid,
                                                         bool require_complete_inventory) {
        return store.finalize_mailbox_snapshot_inner(account_id, mailbox, generation, mode, highest_uid,
                                                     require_complete_inventory);
    }
};

inline db::Pool& store_pool(const Store& store) { return StoreInternals::pool(store); }

// See Store::finalize_mailbox_snapshot_inner.
inline std::uint64_t finalize_mailbox_snapshot_inner(const Store& store, const Uuid& account_id,
                                                     std::string_view mailbox, std::string_view generation,
                                                     SnapshotReplacementMode mode, SnapshotHighestUid highest_uid,
                                                     bool require_complete_inventory = false) {
    return StoreInternals::finalize_mailbox_snapshot_inner(store, account_id, mailbox, generation, mode, highest_uid,
                                                           require_complete_inventory);
}

}  // namespace pelso
