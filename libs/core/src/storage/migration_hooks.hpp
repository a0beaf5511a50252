#pragma once

// The two places where the schema upgrade hands over to other modules of the store.

#include <string>

namespace pelso {
class Store;
}

namespace pelso::migration {

// Imports an older desktop profile once the current layout exists. In the upgrade that moved its
// tables aside under "legacy_" names a failure ends the upgrade; at later starts an import that failed
// or was interrupted is run again while those tables remain, and a failure there (other than a busy
// database) is logged so that the store still opens.
void import_legacy_profile(const Store& store, bool renamed_in_this_run);

// Runs for each account with messages, in the upgrade that found the threading columns missing, after
// every other step; the first failure ends the upgrade.
void rebuild_threads_after_upgrade(const Store& store, const std::string& account_id);

}  // namespace pelso::migration
