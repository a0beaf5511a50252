#include "storage/migration_hooks.hpp"

#include "pelso/storage/store.hpp"

namespace pelso::migration {

// Filled by the threading module (Store::rebuild_threads_for_account) when it lands; until then the
// upgraded rows keep thread_id = id.
void rebuild_threads_after_upgrade(const Store& store, const std::string& account_id) {
    (void)store;
    (void)account_id;
}

}  // namespace pelso::migration
