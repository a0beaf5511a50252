/*
 * Builds and serves the application's shared state. prepare_application_state opens the store,
 * reads the connection options, settles the classifier's revision by loading the classifier or
 * only checking the bundle, and restores the progress of stored mail rebuild jobs.
 * loaded_classifier loads a deferred classifier on first use and refuses a bundle whose revision
 * differs from the one settled at start-up. mail_service builds a fresh MailService on each call
 * from the store and the stored options.
 */
#include "state/app_state.hpp"

#include "state/connection_settings.hpp"

#include "pelso/classification/tokenizer.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/sha256.hpp"

namespace pelso::desktop {

namespace {

// What loading the bundle reads, without the runtime: its manifest (the revision), its tokenizer (parsed)
// and its model file.
std::string check_bundled_classifier(const std::filesystem::path& dir) {
    // The revision is the SHA-256 hex of the manifest's bytes; loaded_classifier later compares it
    // with the loaded classifier's own revision.
    std::string revision = sha256_hex(classification::read_asset(dir, "MANIFEST.json"));
    const std::string description = classification::read_asset(dir, "tokenizer.json");
    try {
        (void)classification::Tokenizer::from_json(description);
    } catch (const Error& e) {
        throw Error("could not load bundled email-classifier tokenizer: " + e.full_message(), e.kind());
    }
    // The model is only required to be non-empty.
    if (classification::read_asset(dir, "model.onnx").empty())
        throw Error("could not load bundled ONNX email classifier: " + (dir / "model.onnx").string() + " is empty",
                    ErrorKind::invalid_input);
    return revision;
}

}  // namespace

const classification::LocalEmailClassifier& AppState::loaded_classifier() {
    // The classifier is cached after the first successful load; a failed load leaves it null, so
    // the next call tries again.
    if (classifier) return *classifier;
    // An empty revision means start-up never settled one.
    if (classifier_revision.empty()) throw Error("email classifier lock is unavailable", ErrorKind::other);
    auto loaded = classification::LocalEmailClassifier::from_dir(classifier_dir);
    // The lease was claimed under the checked revision; a bundle replaced since then is not used under it.
    if (loaded.revision() != classifier_revision)
        throw Error("the bundled email classifier changed since start-up", ErrorKind::conflict);
    classifier = std::make_unique<classification::LocalEmailClassifier>(std::move(loaded));
    return *classifier;
}

void to_json(json::Json& j, const MailRebuildProgress& p) {
    j = json::Json::object();
    j["accountId"] = p.account_id.to_string();
    j["phase"] = p.phase;
    j["completed"] = p.completed;
    // An unknown total is sent as JSON null, not as 0.
    j["total"] = p.total ? json::Json(*p.total) : json::Json(nullptr);
}

mail::MailService AppState::mail_service() const {
    mail::MailService service(store);
    service.set_imap_options(imap_options);
    service.set_smtp_options(smtp_options);
    return service;
}

std::shared_ptr<AppState> prepare_application_state(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& classifier_dir,
                                                    ClassifierAtSetup classifier) {
    auto state = std::make_shared<AppState>(Store::open(data_dir / "pelso.db"), data_dir, classifier_dir);
    state->imap_options = imap_connect_options();
    state->smtp_options = smtp_connect_options();
    if (classifier == ClassifierAtSetup::load) {
        state->classifier = std::make_unique<classification::LocalEmailClassifier>(
            classification::LocalEmailClassifier::from_dir(classifier_dir));
        state->classifier_revision = state->classifier->revision();
    } else {
        state->classifier_revision = check_bundled_classifier(classifier_dir);
    }
    // Each stored job seeds an entry keyed by its account; a later job for the same account
    // overwrites an earlier one.
    for (const auto& job : state->store.mail_rebuild_jobs()) {
        state->mail_rebuild_progress[job.account_id] =
            MailRebuildProgress{job.account_id, job.phase, job.completed, job.total, job.reset_before_sync};
    }
    return state;
}

}  // namespace pelso::desktop
