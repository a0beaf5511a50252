/*
 * Lets a migration hook run the store's thread rebuild for one account.
 */
#include "storage/migration_hooks.hpp"

#include "pelso/storage/store.hpp"

namespace pelso::migration {

void rebuild_threads_after_upgrade(const Store& store, const std::string& account_id) {
    store.rebuild_threads_for_account(account_id);
}

}  // namespace pelso::migration
