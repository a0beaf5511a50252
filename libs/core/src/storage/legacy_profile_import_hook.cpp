#include "storage/migration_hooks.hpp"

#include "pelso/storage/store.hpp"

namespace pelso::migration {

// Filled by the legacy desktop profile import (Store::restore_legacy_desktop_profile) when that module
// lands; until then the renamed "legacy_" tables are kept as they are.
void import_legacy_profile(const Store& store) { (void)store; }

}  // namespace pelso::migration
