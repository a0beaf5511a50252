#include "state/app_state.hpp"

#include "state/connection_settings.hpp"

#include "pelso/support/error.hpp"

namespace pelso::desktop {

void to_json(json::Json& j, const MailRebuildProgress& p) {
    j = json::Json::object();
    j["accountId"] = p.account_id.to_string();
    j["phase"] = p.phase;
    j["completed"] = p.completed;
    j["total"] = p.total ? json::Json(*p.total) : json::Json(nullptr);
}

mail::MailService AppState::mail_service() const {
    mail::MailService service(store);
    service.set_imap_options(imap_options);
    service.set_smtp_options(smtp_options);
    return service;
}

std::shared_ptr<AppState> prepare_application_state(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& classifier_dir) {
    auto state = std::make_shared<AppState>(Store::open(data_dir / "pelso.db"), data_dir, classifier_dir);
    state->imap_options = imap_connect_options();
    state->smtp_options = smtp_connect_options();
    state->classifier = std::make_unique<classification::LocalEmailClassifier>(
        classification::LocalEmailClassifier::from_dir(classifier_dir));
    for (const auto& job : state->store.mail_rebuild_jobs()) {
        state->mail_rebuild_progress[job.account_id] =
            MailRebuildProgress{job.account_id, job.phase, job.completed, job.total, job.reset_before_sync};
    }
    return state;
}

}  // namespace pelso::desktop
