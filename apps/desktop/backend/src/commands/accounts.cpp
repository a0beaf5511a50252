/*
 * Implements the account commands that the shell binds by name: listing accounts, provider presets
 * and rebuild progress, and adding, editing, removing and manually syncing an account. The
 * mutating commands share the AppState, take its per-account operation lock and do store and
 * credential work through on_store. They stop and restart the account's real-time watcher around
 * changes. When an account save fails, a password stored just before it is rolled back, and on
 * most exits the code calls resume_scheduled_mail_rebuild for any rebuild that was paused. A full
 * sync reserves a rebuild slot and persists a job before running it, while a quick sync fetches
 * new inbox headers under the lock.
 */
#include "commands/families.hpp"

#include "state/classification_scheduler.hpp"
#include "state/mail_rebuild.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/operations/account_sign_in.hpp"
#include "pelso/provider/provider.hpp"
#include "pelso/support/log.hpp"
#include "pelso/support/text.hpp"

#include <asio/this_coro.hpp>

#include <set>

namespace pelso::desktop::commands {

namespace {

using Disposition = MailRebuildCancellationDisposition;

// Runs a store or credential call through async::run_blocking, so the coroutine awaits the
// blocking work instead of doing it inline. Callers capture locals by reference, which works
// because they co_await the result before those locals leave scope.
template <class F>
auto on_store(F fn) {
    return async::run_blocking(std::move(fn));
}

json::Json account_json(const Account& account) {
    json::Json j;
    to_json(j, account);
    return j;
}

// Lists the accounts in the order the store returns them, without any network access.
json::Json accounts(Shell& shell, const CommandArgs&, const std::string&) {
    json::Json out = json::Json::array();
    for (const auto& account : shell.state()->store.accounts()) out.push_back(account_json(account));
    return out;
}

// Serializes the provider preset table in its declared order and ignores all arguments.
json::Json provider_presets(Shell&, const CommandArgs&, const std::string&) {
    json::Json out = json::Json::array();
    for (const auto& preset : provider::PROVIDER_PRESETS) {
        json::Json j;
        to_json(j, preset);
        out.push_back(std::move(j));
    }
    return out;
}

json::Json mail_rebuild_status(Shell& shell, const CommandArgs&, const std::string&) {
    auto state = shell.state();
    json::Json out = json::Json::array();
    // Holds the progress lock while copying, so a rebuild that is updating the map cannot change
    // it in the middle of the loop.
    std::lock_guard lock(state->mail_rebuild_progress_lock);
    for (const auto& [id, progress] : state->mail_rebuild_progress) {
        json::Json j;
        to_json(j, progress);
        out.push_back(std::move(j));
    }
    return out;
}

// A key of the "input" object, with the shell's argument error when it is missing or mistyped.
template <class T>
T input_field(const CommandArgs& args, const json::Json& input, std::string_view key) {
    auto it = input.find(std::string(key));
    if (it == input.end()) args.fail("input", "command " + args.command() + " missing required key " + std::string(key));
    try {
        // A conversion error from read_as is reported under the "input" argument and prefixed with
        // the key, for example "invalid value for imapPort: ...".
        return json::read_as<T>(*it);
    } catch (const Error& e) {
        args.fail("input", "invalid value for " + std::string(key) + ": " + e.message());
    }
}

// The result points into args, so callers copy it into a local before their first co_await.
const json::Json& input_object(const CommandArgs& args) {
    const json::Json* input = args.raw("input");
    if (!input) args.fail("input", "command " + args.command() + " missing required key input");
    if (!input->is_object()) args.fail("input", "invalid type: expected an object");
    return *input;
}

std::string address_key(std::string_view email) { return text::ascii_lowercase(text::trim(email)); }

// The rollback error is only logged, never thrown, so the original save error stays the command's
// answer.
void log_credential_rollback_failure(const Uuid& account_id, const Error& e) {
    spdlog::error("could not roll back password credentials after saving the account failed account_id={} error={}",
                  account_id.to_string(), e.full_message());
}

// --- adding

asio::awaitable<json::Json> add_account(Shell& shell, CommandArgs args, std::string) {
    // Steps run in this order: validate input, resolve the preset, reject duplicates, verify
    // sign-in, then store the password and the account under the lock. Nothing is persisted until
    // the server accepts the password.
    auto state = shell.state();
    const json::Json input = input_object(args);
    auto draft = input_field<AccountDraft>(args, input, "draft");
    const auto password = input_field<std::string>(args, input, "password");

    if (text::is_blank(password)) throw Error("A password or app password is required", ErrorKind::invalid_input);
    // An explicit provider id wins; an unknown id, or no id, falls back to detecting the provider
    // from the email address.
    const ProviderPreset* preset = draft.provider_id ? provider::by_id(*draft.provider_id) : nullptr;
    if (!preset) preset = &provider::detect(draft.email);
    // The custom preset brings no host defaults, so both hosts must be given and non-empty.
    if (preset->id == "custom" && (!draft.imap_host || draft.imap_host->empty() || !draft.smtp_host ||
                                   draft.smtp_host->empty()))
        throw Error("Custom accounts require IMAP and SMTP hosts", ErrorKind::invalid_input);
    Account account = std::move(draft).into_account(*preset);

    // A local copy of the store handle, which the blocking lambdas below capture by reference.
    Store store = state->store;
    const auto stored = co_await on_store([&] { return store.accounts(); });
    // The duplicate check runs before the network sign-in, so a repeated address fails quickly
    // with a conflict.
    for (const auto& other : stored)
        if (address_key(other.email) == address_key(account.email))
            throw Error(std::string(kAccountAlreadyConnected), ErrorKind::conflict);

    // A refused password or an unreachable server is the command's answer, before anything is stored.
    const auto service = state->mail_service();
    co_await mail::verify_account_sign_in(service, account, password);

    // The lock is taken only after verification. The secret is written before the account, so a
    // failed account save is undone by deleting the secret.
    auto guard = co_await state->operation_locks.acquire(account.id);
    co_await on_store([&] { service.credentials().set_password(account, password); });
    // The error is captured and handled after the catch block, because co_await is not allowed
    // inside a handler and the rollback below has to await.
    std::optional<Error> failure;
    try {
        co_await on_store([&] { save_account_with_rebuild_intent(*state, account, true, true); });
    } catch (...) {
        failure = current_exception_as_error();
    }
    if (failure) {
        try {
            co_await on_store([&] { service.credentials().delete_secret(account); });
        } catch (...) {
            log_credential_rollback_failure(account.id, current_exception_as_error());
        }
        // Rethrows the save error, not any rollback error.
        throw *failure;
    }
    // The paused rebuild is resumed while the lock is still held, and the lock is released before
    // the reply is built.
    co_await resume_scheduled_mail_rebuild(state, account.id);
    guard.unlock();

    json::Json out = json::Json::object();
    out["account"] = account_json(account);
    // On this path the value is always false.
    out["reusedExistingAccount"] = false;
    co_return out;
}

// --- editing

asio::awaitable<void> reconcile_ignoring_failure(AppState& state) {
    // Best-effort reconcile used on error paths: its exception is swallowed, so the caller's own
    // error is the one that gets thrown.
    try {
        co_await state.realtime.reconcile(state);
    } catch (...) {
    }
}

// True when both versions address the same remote mailboxes. That means the same provider, auth
// method kind and username, OAuth provider, IMAP host (compared with address_key), port, security,
// and archive and spam mailbox names. Names and SMTP settings are not compared, so editing only
// those is not a namespace change.
bool same_mail_namespace(const Account& a, const Account& b) {
    if (a.provider_id != b.provider_id) return false;
    if (a.auth.method.index() != b.auth.method.index() || a.auth.username() != b.auth.username()) return false;
    // The index check above ensures b also holds OAuth2 here, so std::get does not throw.
    if (auto* oa = std::get_if<AccountAuth::OAuth2>(&a.auth.method))
        if (oa->provider != std::get<AccountAuth::OAuth2>(b.auth.method).provider) return false;
    if (address_key(a.imap_host) != address_key(b.imap_host)) return false;
    return a.imap_port == b.imap_port && a.imap_security == b.imap_security &&
           a.archive_mailbox == b.archive_mailbox && a.spam_mailbox == b.spam_mailbox;
}

// Returns nullopt when a password may replace the sign-in, otherwise the refusal text. Non-OAuth
// accounts pass. A gmail/gmail OAuth account passes only when its real-time status is paused with
// an authentication error. Any other OAuth account is refused.
std::optional<std::string> validate_legacy_oauth_conversion(const Account& account,
                                                            const std::vector<RealtimeSyncStatus>& statuses) {
    auto* oauth = std::get_if<AccountAuth::OAuth2>(&account.auth.method);
    if (!oauth) return std::nullopt;
    if (account.provider_id == "gmail" && oauth->provider == "gmail") {
        for (const auto& s : statuses)
            if (s.account_id == account.id && s.state == mail::realtime::kStatePaused &&
                s.error_kind == std::string(mail::realtime::kErrorKindAuthentication))
                return std::nullopt;
        return "This Gmail account can use an app password after its existing sign-in stops working";
    }
    return "Only legacy Gmail OAuth accounts can be converted to an app password";
}

asio::awaitable<json::Json> update_account(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    const json::Json input = input_object(args);
    // Every field except password is required. Password may be absent or null, and a blank one is
    // dropped later, all of which keep the current secret.
    const auto id = input_field<Uuid>(args, input, "id");
    const auto account_name = input_field<std::string>(args, input, "accountName");
    const auto display_name = input_field<std::string>(args, input, "displayName");
    const auto imap_host = input_field<std::string>(args, input, "imapHost");
    const auto imap_port = input_field<std::uint16_t>(args, input, "imapPort");
    const auto imap_security = input_field<Security>(args, input, "imapSecurity");
    const auto smtp_host = input_field<std::string>(args, input, "smtpHost");
    const auto smtp_port = input_field<std::uint16_t>(args, input, "smtpPort");
    const auto smtp_security = input_field<Security>(args, input, "smtpSecurity");
    const auto archive_mailbox = input_field<std::string>(args, input, "archiveMailbox");
    const auto spam_mailbox = input_field<std::string>(args, input, "spamMailbox");
    std::optional<std::string> password;
    if (auto it = input.find("password"); it != input.end() && !it->is_null())
        password = input_field<std::string>(args, input, "password");

    if (text::is_blank(account_name)) throw Error("Account name is required", ErrorKind::invalid_input);
    if (text::is_blank(display_name)) throw Error("Your name is required", ErrorKind::invalid_input);
    if (text::is_blank(imap_host) || text::is_blank(smtp_host))
        throw Error("IMAP and SMTP hosts are required", ErrorKind::invalid_input);

    // Cancellation is requested as superseded before waiting on the lock, so the wait does not
    // last as long as a running rebuild. The exits below that call resume_scheduled_mail_rebuild
    // let the rebuild continue.
    request_mail_rebuild_cancel(*state, id, Disposition::superseded);
    auto guard = co_await state->operation_locks.acquire(id);
    Store store = state->store;
    auto stored = co_await on_store([&] { return store.account(id); });
    if (!stored) throw Error("Account not found", ErrorKind::not_found);

    // previous stays untouched: it is used for the namespace comparison and to restart the old
    // watcher if the conversion save fails.
    const Account previous = *stored;
    Account updated = previous;
    updated.account_name = std::string(text::trim(account_name));
    updated.display_name = std::string(text::trim(display_name));
    updated.imap_host = std::string(text::trim(imap_host));
    updated.smtp_host = std::string(text::trim(smtp_host));
    updated.archive_mailbox = std::string(text::trim(archive_mailbox));
    updated.spam_mailbox = std::string(text::trim(spam_mailbox));
    updated.imap_port = imap_port;
    updated.imap_security = imap_security;
    updated.smtp_port = smtp_port;
    updated.smtp_security = smtp_security;

    if (password && text::is_blank(*password)) password.reset();
    // A conversion is a non-blank password sent for an OAuth2 account; it switches the account to
    // password authentication.
    const bool converting = password && std::holds_alternative<AccountAuth::OAuth2>(previous.auth.method);
    if (converting) {
        if (auto refusal = validate_legacy_oauth_conversion(previous, state->realtime.statuses())) {
            co_await resume_scheduled_mail_rebuild(state, id);
            throw Error(*refusal, ErrorKind::refused);
        }
    }
    const bool namespace_changed = !same_mail_namespace(previous, updated);
    // A conversion and a namespace change are refused together, so a converted account keeps its
    // IMAP and folder settings.
    if (converting && namespace_changed) {
        co_await resume_scheduled_mail_rebuild(state, id);
        throw Error("Save the Google app password before changing the IMAP or folder settings", ErrorKind::refused);
    }
    // The watcher is stopped before any saving when the mailbox identity or the authentication
    // changes.
    if (namespace_changed || converting) co_await state->realtime.stop_account(id);

    const auto service = state->mail_service();
    if (converting) {
        // The new password method keeps the existing username, and credential_name is computed
        // from the converted account.
        updated.auth.method = AccountAuth::Password{updated.auth.username()};
        const std::string name = service.credentials().credential_name(updated);
        std::optional<Error> failure;
        try {
            co_await on_store([&] {
                // Account and secret are written in one store call, so unlike the path below, no
                // credential rollback follows a failure.
                store.save_account_with_secret(updated, name, *password);
            });
        } catch (...) {
            failure = current_exception_as_error();
        }
        if (failure) {
            // The old watcher is restarted only if the previous account was enabled, which
            // restores what was stopped above.
            if (previous.enabled) co_await state->realtime.start_account(*state, previous);
            co_await resume_scheduled_mail_rebuild(state, id);
            throw *failure;
        }
        if (updated.enabled) co_await state->realtime.start_account(*state, updated);
        co_await resume_scheduled_mail_rebuild(state, id);
        co_return account_json(updated);
    }

    const std::string name = service.credentials().credential_name(updated);
    // The prior secret is read first so a failed save can restore it; if none existed, the
    // rollback deletes the new one instead.
    std::optional<std::string> old_secret;
    if (password) {
        std::optional<Error> failure;
        try {
            old_secret = co_await on_store([&] { return store.secret(name); });
        } catch (...) {
            failure = current_exception_as_error();
        }
        if (failure) {
            // A namespace change already stopped the watcher, so a reconcile is attempted before
            // the error is thrown.
            if (namespace_changed) co_await reconcile_ignoring_failure(*state);
            throw *failure;
        }
        try {
            co_await on_store([&] { service.credentials().set_password(updated, *password); });
        } catch (...) {
            failure = current_exception_as_error();
        }
        if (failure) {
            if (namespace_changed) co_await reconcile_ignoring_failure(*state);
            co_await resume_scheduled_mail_rebuild(state, id);
            throw *failure;
        }
    }

    std::optional<Error> failure;
    try {
        co_await on_store([&] {
            save_account_with_rebuild_intent(*state, updated, namespace_changed);
        });
    } catch (...) {
        failure = current_exception_as_error();
    }
    if (failure) {
        if (password) {
            try {
                co_await on_store([&] {
                    // Restores the old secret under the same credential name, or deletes the newly
                    // written one when there was none.
                    if (old_secret) store.set_secret(name, *old_secret);
                    else service.credentials().delete_secret(updated);
                });
            } catch (...) {
                log_credential_rollback_failure(id, current_exception_as_error());
            }
        }
        if (namespace_changed) co_await reconcile_ignoring_failure(*state);
        co_await resume_scheduled_mail_rebuild(state, id);
        throw *failure;
    }
    // Without a namespace change the watcher was never stopped, so reconcile picks up the new
    // settings. This reconcile is not wrapped, so its error becomes the command's error even
    // though the save succeeded.
    if (!namespace_changed) co_await state->realtime.reconcile(*state);
    co_await resume_scheduled_mail_rebuild(state, id);
    co_return account_json(updated);
}

// --- removing

asio::awaitable<json::Json> remove_account(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    const auto id = args.required<Uuid>("accountId");
    // Cancellation is requested as abandoned before taking the lock, so a running rebuild does not
    // keep the removal waiting.
    request_mail_rebuild_cancel(*state, id, Disposition::abandoned);
    auto guard = co_await state->operation_locks.acquire(id);
    Store store = state->store;
    auto account = co_await on_store([&] { return store.account(id); });
    if (!account) throw Error("Account not found", ErrorKind::not_found);

    // The watcher is stopped before deletion; if the delete fails, restart_realtime_if_current
    // starts it again.
    co_await state->realtime.stop_account(id);
    const std::string credential = state->mail_service().credentials().credential_name(*account);
    std::optional<Error> failure;
    try {
        // The secret goes in the same transaction as the rows: a failure leaves the account whole.
        co_await on_store([&] { store.delete_account(id, credential); });
    } catch (...) {
        failure = current_exception_as_error();
    }
    if (failure) {
        // Nothing was removed: the account keeps its watcher.
        try {
            co_await restart_realtime_if_current(*state, id);
        } catch (...) {
            spdlog::warn("could not restart real-time mail after a failed account removal account_id={} error={}",
                         id.to_string(), current_exception_as_error().full_message());
        }
        throw *failure;
    }
    {
        std::lock_guard lock(state->mail_rebuild_progress_lock);
        // Progress is dropped only after the delete succeeded, so mail_rebuild_status stops
        // listing the account.
        state->mail_rebuild_progress.erase(id);
    }
    json::Json payload = json::Json::object();
    payload["accountId"] = id.to_string();
    // Publishes {"accountId": id}. The reconcile that follows only logs its error, since the
    // removal has already taken place.
    state->publish("account-removed", payload);
    try {
        co_await state->realtime.reconcile(*state);
    } catch (...) {
        spdlog::error("could not reconcile real-time mail after account removal error={}",
                      current_exception_as_error().full_message());
    }
    co_return json::Json(nullptr);
}

// --- manual sync

// The per-call progress channel of one invocation: {"phase", "completed", "total"} messages to the window
// that invoked the command.
struct ProgressChannel {
    // Label of the window that receives the messages; id is the channel number supplied by the
    // page, and without it send does nothing.
    std::string window;
    std::optional<std::uint64_t> id;

    void send(std::string_view phase, std::uint64_t completed, std::optional<std::uint64_t> total) const {
        if (!id) return;
        json::Json message = json::Json::object();
        message["phase"] = std::string(phase);
        message["completed"] = completed;
        message["total"] = total ? json::Json(*total) : json::Json(nullptr);
        // Delivery is posted to the main thread, and the lambda captures the window, id and
        // message by value because send runs on the coroutine's thread.
        Shell::run_on_main([window = window, id = *id, message] {
            Shell::instance().send_to_channel(window, id, message);
        });
    }
};

asio::awaitable<json::Json> sync_account_full(std::shared_ptr<AppState> state, Uuid id, ProgressChannel channel) {
    // reserve_mail_rebuild admits one rebuild per account at a time; a second request fails with a
    // conflict. Setup errors below release the reservation before rethrowing.
    if (!reserve_mail_rebuild(*state, id)) throw Error(std::string(kMailRebuildAlreadyRunning), ErrorKind::conflict);
    Store store = state->store;
    // reset defaults to true; an existing progress entry, such as one restored from a stored job
    // at startup, supplies its own reset_before_sync instead.
    bool reset = true;
    std::optional<Error> failure;
    try {
        auto account = co_await on_store([&] { return store.account(id); });
        if (!account) throw Error("Account not found", ErrorKind::not_found);
        {
            std::lock_guard lock(state->mail_rebuild_progress_lock);
            if (auto it = state->mail_rebuild_progress.find(id); it != state->mail_rebuild_progress.end())
                reset = it->second.reset_before_sync;
        }
        // The job is persisted in the connecting phase with 0 completed and an unknown total
        // before the in-memory progress is set the same way.
        const MailRebuildJob job{id, std::string(mail::kPhaseConnecting), 0, std::nullopt, reset};
        co_await on_store([&] { store.save_mail_rebuild_job(job); });
    } catch (...) {
        failure = current_exception_as_error();
    }
    if (failure) {
        release_mail_rebuild(*state, id);
        throw *failure;
    }
    {
        std::lock_guard lock(state->mail_rebuild_progress_lock);
        state->mail_rebuild_progress[id] =
            MailRebuildProgress{id, std::string(mail::kPhaseConnecting), 0, std::nullopt, reset};
    }
    auto result = co_await run_mail_rebuild(state, id, reset);
    // Only the completion goes over the per-call channel, as 1 of 1; detailed progress lives in
    // mail_rebuild_progress.
    channel.send(mail::kPhaseComplete, 1, 1);
    const auto executor = co_await asio::this_coro::executor;
    // Classification is started on the current executor only after the rebuild returns.
    kick_classification(state, executor);
    co_return to_json(result);
}

asio::awaitable<json::Json> sync_account_quick(std::shared_ptr<AppState> state, Uuid id, std::uint32_t limit,
                                               ProgressChannel channel) {
    // A quick sync holds the account lock throughout and stops the watcher, because it opens its
    // own IMAP session.
    auto guard = co_await state->operation_locks.acquire(id);
    Store store = state->store;
    auto account = co_await on_store([&] { return store.account(id); });
    if (!account) throw Error("Account not found", ErrorKind::not_found);
    co_await state->realtime.stop_account(id);

    const auto service = state->mail_service();
    std::optional<mail::SyncResult> result;
    std::optional<Error> failure;
    try {
        channel.send("connecting", 0, std::nullopt);
        auto secret = co_await service.secret(*account);
        auto client = co_await imap::ImapClient::connect(*account, service.imap_options());
        channel.send(mail::kPhaseAuthenticating, 0, std::nullopt);
        co_await client.authenticate(*account, std::move(secret));
        channel.send(mail::kPhaseFinding, 0, std::nullopt);
        co_await client.command("SELECT INBOX");
        // UIDs are read before and after the fetch, so the count reflects rows newly stored rather
        // than headers returned.
        auto before = co_await on_store([&] { return store.mailbox_uids(id, "INBOX"); });
        auto fresh = co_await service.fetch_new_inbox_headers(client, *account, limit);
        auto after = co_await on_store([&] { return store.mailbox_uids(id, "INBOX"); });
        co_await mail::logout_ignoring_outcome(client);
        std::uint64_t count = 0;
        // Counts UIDs present after but not before: with before {10, 11} and after {10, 11, 12,
        // 13}, count is 2.
        for (auto uid : after) count += before.count(uid) ? 0 : 1;
        // Saving and complete are both sent with count as completed and total, for example 2 of 2.
        channel.send(mail::kPhaseSaving, count, count);
        channel.send(mail::kPhaseComplete, count, count);
        result = mail::SyncResult{std::move(fresh), count};
    } catch (...) {
        failure = current_exception_as_error();
    }
    std::optional<Error> restart_failure;
    // The watcher is restarted whether or not the sync failed. A restart error is only logged when
    // the sync already failed; otherwise it becomes the command's error.
    try {
        co_await restart_realtime_if_current(*state, id);
    } catch (...) {
        restart_failure = current_exception_as_error();
    }
    // The lock is released before the errors are thrown and before classification starts.
    guard.unlock();
    if (failure) {
        if (restart_failure)
            spdlog::warn("could not restart real-time mail after a failed manual sync account_id={} error={}",
                         id.to_string(), restart_failure->full_message());
        throw *failure;
    }
    if (restart_failure) throw *restart_failure;
    // The new headers are classified from their snippets at once, without waiting for their bodies.
    const auto executor = co_await asio::this_coro::executor;
    kick_classification(state, executor);
    co_return to_json(*result);
}

asio::awaitable<json::Json> sync_account(Shell& shell, CommandArgs args, std::string window) {
    auto state = shell.state();
    const auto id = args.required<Uuid>("accountId");
    // The limit defaults to 50 and is passed only to the quick sync.
    const auto limit = args.optional<std::uint32_t>("limit").value_or(50);
    const bool full = args.required<bool>("full");
    ProgressChannel channel{window, std::nullopt};
    // Progress is enabled only when onProgress is an object holding an unsigned __pelsoChannel
    // number; anything else leaves the channel silent.
    if (const json::Json* raw = args.raw("onProgress"); raw && raw->is_object())
        if (auto it = raw->find("__pelsoChannel"); it != raw->end() && it->is_number_unsigned())
            channel.id = it->get<std::uint64_t>();
    // Two statements, not one conditional expression holding both co_awaits: GCC 12 frees the result
    // of such an expression twice, and the answer of a full re-index reached the page as freed memory.
    if (full) co_return co_await sync_account_full(state, id, channel);
    co_return co_await sync_account_quick(state, id, limit, channel);
}

}  // namespace

// Synchronous commands bind a plain function; the asynchronous ones pass nullptr in the second
// slot and their coroutine in the third.
std::span<const Binding> account_commands() {
    static const Binding bindings[] = {
        {"accounts", accounts},
        {"provider_presets", provider_presets},
        {"mail_rebuild_status", mail_rebuild_status},
        {"add_account", nullptr, add_account},
        {"update_account", nullptr, update_account},
        {"remove_account", nullptr, remove_account},
        {"sync_account", nullptr, sync_account},
    };
    return bindings;
}

}  // namespace pelso::desktop::commands
