#pragma once

// Re-index jobs: one account's mail synchronised again from the server, optionally after wiping its
// local index, with the watcher stopped, progress published, a checkpoint row kept for a later resume,
// cancellation by edits and removals, and the watcher started again at the end.

#include "state/app_state.hpp"

#include "pelso/mail/sync/progress.hpp"
#include "pelso/support/error.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace pelso::desktop {

inline constexpr std::string_view kMailRebuildCancelled = "mail rebuild cancelled";
inline constexpr std::string_view kMailRebuildAlreadyRunning = "A mail re-index is already running for this account";

// True when the account was free and is now reserved for one re-index.
bool reserve_mail_rebuild(AppState& state, const Uuid& account_id);
void release_mail_rebuild(AppState& state, const Uuid& account_id);
// Asks a reserved or running re-index of the account to stop; nothing when there is none.
void request_mail_rebuild_cancel(AppState& state, const Uuid& account_id,
                                 MailRebuildCancellationDisposition requested);
// Replaces the account's progress (keeping its reset flag) and sends "mail-rebuild-progress".
void publish_mail_rebuild_progress(AppState& state, const Uuid& account_id, const mail::SyncProgress& progress);
// Whether a failed job keeps its checkpoint for a later run.
bool should_retain_mail_rebuild_job(const Error& failure, MailRebuildCancellationDisposition disposition,
                                    bool reset_before_sync);

// Runs the account's re-index to its end; the caller holds the reservation, which the job gives back.
asio::awaitable<mail::SyncResult> run_mail_rebuild(std::shared_ptr<AppState> state, Uuid account_id,
                                                   bool reset_before_sync);
// Starts the account's running or retained job, if it has one and none runs, as a task of its own on
// the caller's executor.
asio::awaitable<void> resume_scheduled_mail_rebuild(std::shared_ptr<AppState> state, Uuid account_id);

// Saves an added or edited account. With `rebuild` the account is written together with a
// reset-before-sync job in one transaction and the job enters the progress map, so that
// resume_scheduled_mail_rebuild starts it; `refuse_connected_email` refuses an address another account
// already uses, under the same transaction. Blocking.
void save_account_with_rebuild_intent(AppState& state, const Account& account, bool rebuild,
                                      bool refuse_connected_email = false);

}  // namespace pelso::desktop
