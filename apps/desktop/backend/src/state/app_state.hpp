#pragma once

#include "state/mail_rebuild_cancellations.hpp"
#include "state/realtime_manager.hpp"
#include "state/classification_scheduler.hpp"

#include "pelso/async/semaphore.hpp"
#include "pelso/classification/classifier.hpp"
#include "pelso/mail/action_sessions.hpp"
#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/operations/account_locks.hpp"
#include "pelso/mail/operations/outgoing_recovery.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/json.hpp"
#include "pelso/support/uuid.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace pelso::desktop {

inline constexpr std::size_t kOperationPermits = 4;
inline constexpr const char* kClassifierResource = "resources/email-classifier-v2";
// The same directory in an installed tree, relative to the prefix.
inline constexpr const char* kInstalledClassifierResource = "share/pelso/email-classifier-v2";

// Per-account re-index progress, as the user interface sees it.
struct MailRebuildProgress {
    Uuid account_id;
    std::string phase;
    std::uint64_t completed = 0;
    std::optional<std::uint64_t> total;
    bool reset_before_sync = false;  // not serialised
};
void to_json(json::Json& j, const MailRebuildProgress& p);

// The desktop's shared state, made once by set-up and held by every command and task.
struct AppState {
    AppState(Store s, std::filesystem::path data, std::filesystem::path classifier)
        : store(std::move(s)), data_dir(std::move(data)), classifier_dir(std::move(classifier)),
          instance_id(Uuid::new_v4().to_string()), operation_limiter(async::Semaphore::create(kOperationPermits)) {}

    Store store;
    // The real-time watchers and their background hydration.
    RealtimeSyncManager realtime{store};
    std::filesystem::path data_dir;
    std::filesystem::path classifier_dir;
    // The bundled classifier; one classification batch at a time holds the lock. Set-up reads and checks
    // the bundle and keeps its revision here; the model itself (ONNX Runtime and its session, some 25 MB)
    // is loaded by the first batch that has mail to classify, not before the first window.
    std::mutex classifier_lock;
    std::unique_ptr<classification::LocalEmailClassifier> classifier;
    std::string classifier_revision;
    // The classifier, loaded from `classifier_dir` if set-up only checked it; the caller holds classifier_lock.
    const classification::LocalEmailClassifier& loaded_classifier();
    std::string instance_id;
    std::shared_ptr<async::Semaphore> operation_limiter;
    // One lock per account for the work that must not overlap on it (moves, flags, sending, re-index).
    mail::AccountOperationLocks operation_locks;
    // The IMAP session each account's mailbox actions keep between calls (closed when idle).
    mail::ActionSessions action_sessions;
    // How the back end's IMAP and SMTP sessions connect: the built-in trust anchors, except in the test
    // build (see connection_settings).
    imap::ImapConnectOptions imap_options;
    mail::SmtpOptions smtp_options;

    // Sends a back-end event to every window that listens to it ("mail-arrived", "account-removed", ...).
    // Callable from any thread; set by the shell at start-up, a no-op before (and in tests without one).
    std::function<void(const std::string& event, const json::Json& payload)> publish =
        [](const std::string&, const json::Json&) {};

    // A mail service over the store with the connection options above.
    mail::MailService mail_service() const;
    std::mutex mail_rebuild_progress_lock;
    std::map<Uuid, MailRebuildProgress> mail_rebuild_progress;
    std::mutex mail_rebuild_reservations_lock;
    std::set<Uuid> mail_rebuild_reservations;
    // Re-index jobs: who asked a running job to stop, and how many times a failed reset job of each
    // account was retried in a row (its back-off step).
    MailRebuildCancellations mail_rebuild_cancellations;
    std::mutex mail_rebuild_retries_lock;
    std::map<Uuid, std::uint64_t> mail_rebuild_retries;
    // Background classification: the requests (generations) and the one worker (see classification_scheduler).
    ClassificationScheduler classification;

    std::mutex translation_installs_lock;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> translation_installs;

    // Sends the start-up task kept in Drafts because nobody knows whether they were delivered (cut off
    // between the data and the server's answer), until the mailbox window takes them to tell the person.
    std::mutex uncertain_sends_lock;
    std::vector<mail::SettledOutgoing> uncertain_sends;
};

// How set-up treats the bundled classifier: `load` runs the model's runtime (the release self-test proves
// it loads); `check` reads the bundle and parses its tokenizer, leaving the model to its first use.
enum class ClassifierAtSetup { load, check };

// Opens the store in `data_dir`, loads or checks the bundled classifier (the application does not start
// without it) and reads the retained re-index jobs.
std::shared_ptr<AppState> prepare_application_state(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& classifier_dir,
                                                    ClassifierAtSetup classifier = ClassifierAtSetup::load);

}  // namespace pelso::desktop
