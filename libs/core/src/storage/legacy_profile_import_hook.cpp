#include "storage/migration_hooks.hpp"

#include "pelso/storage/store.hpp"
#include "storage/busy_retry.hpp"
#include "storage/legacy_profile.hpp"
#include "storage/store_internal.hpp"

#include <spdlog/spdlog.h>

namespace pelso::migration {

void import_legacy_profile(const Store& store, bool renamed_in_this_run) {
    if (renamed_in_this_run) {
        store.restore_legacy_desktop_profile();
        return;
    }
    bool pending;
    {
        auto lease = store_pool(store).acquire();
        pending = legacy::legacy_profile_pending(*lease);
    }
    if (!pending) return;
    try {
        store.restore_legacy_desktop_profile();
    } catch (const Error& e) {
        // A busy database goes back to the opening retry; anything else must not keep the store from
        // opening at every start, so it is reported and the old tables wait for the next start.
        if (storage::is_migration_retryable(e)) throw;
        spdlog::warn("legacy desktop profile import failed and is tried again at the next start: {}",
                     e.full_message());
    }
}

}  // namespace pelso::migration
