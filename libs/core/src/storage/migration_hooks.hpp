#pragma once

// The two places where the schema upgrade hands over to other modules of the store.

#include <string>

namespace pelso {
class Store;
}

namespace pelso::migration {

// Runs once, in the upgrade that moved an older desktop profile's tables aside under "legacy_" names,
// after the current layout exists; a failure ends the upgrade.
void import_legacy_profile(const Store& store);

// Runs for each account with messages, in the upgrade that found the threading columns missing, after
// every other step; the first failure ends the upgrade.
void rebuild_threads_after_upgrade(const Store& store, const std::string& account_id);

}  // namespace pelso::migration
