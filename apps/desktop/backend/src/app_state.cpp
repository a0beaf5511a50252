#include "app_state.hpp"

#include "pelso/support/error.hpp"

#include <spdlog/spdlog.h>

namespace pelso::desktop {

void to_json(json::Json& j, const MailRebuildProgress& p) {
    j = json::Json::object();
    j["accountId"] = p.account_id.to_string();
    j["phase"] = p.phase;
    j["completed"] = p.completed;
    j["total"] = p.total ? json::Json(*p.total) : json::Json(nullptr);
}

std::shared_ptr<AppState> prepare_application_state(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& classifier_dir) {
    auto state = std::make_shared<AppState>(Store::open(data_dir / "pelso.db"), data_dir, classifier_dir);
    // The classifier module has not landed in this build: its directory is noted, and the classification
    // commands say they are not available yet, instead of refusing to start the whole application.
    if (!std::filesystem::is_directory(classifier_dir))
        spdlog::warn("bundled classifier directory {} is absent; classification is not available", classifier_dir.string());
    for (const auto& job : state->store.mail_rebuild_jobs()) {
        state->mail_rebuild_progress[job.account_id] =
            MailRebuildProgress{job.account_id, job.phase, job.completed, job.total, job.reset_before_sync};
    }
    return state;
}

}  // namespace pelso::desktop
