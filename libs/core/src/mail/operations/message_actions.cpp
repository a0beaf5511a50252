#include "pelso/mail/operations/message_actions.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/mime/attachment_extraction.hpp"
#include "pelso/mail/operations/message_locator.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/log.hpp"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <limits>

namespace pelso::mail {

namespace {

constexpr std::string_view kNotSavedInSent = "message was sent, but it could not be saved in the account's Sent folder";
constexpr std::string_view kUncertainDelivery = "delivery may be uncertain";

asio::awaitable<std::optional<MailSummary>> read_row(const Store& store, const std::string& message_id) {
    auto read = [&store, &message_id] { return store.message(message_id); };
    co_return co_await async::run_blocking(read);
}

asio::awaitable<MailSummary> require_row(const Store& store, const std::string& message_id) {
    std::optional<MailSummary> row = co_await read_row(store, message_id);
    if (!row) throw Error("Message not found", ErrorKind::not_found);
    co_return std::move(*row);
}

Uuid row_account_id(const MailSummary& row) {
    std::optional<Uuid> id = Uuid::parse(row.account_id);
    if (!id) throw Error("invalid account id in stored message: " + row.account_id, ErrorKind::invalid_input);
    return *id;
}

std::uint32_t row_uid(const MailSummary& row) { return checked_uid(row); }

// The row a flag change acts on, read under the account's lock: another operation may have moved or
// removed the message while this one waited, and the UID read before would then name another message.
struct LockedRow {
    AccountOperationLocks::Guard guard;
    Account account;
    MailSummary row;
};

asio::awaitable<LockedRow> lock_row_for_flag_change(AccountOperationLocks& locks, const Store& store,
                                                    const std::string& message_id) {
    MailSummary first = co_await require_row(store, message_id);
    Uuid account_id = row_account_id(first);
    AccountOperationLocks::Guard guard = co_await locks.acquire(account_id);
    Account account = co_await enabled_account_for_operation(store, account_id);
    MailSummary row = co_await require_row(store, message_id);
    co_return LockedRow{std::move(guard), std::move(account), std::move(row)};
}

bool same_export_identity(const MailSummary& a, const MailSummary& b) {
    return a.account_id == b.account_id && a.mailbox == b.mailbox && a.uid == b.uid && a.message_id == b.message_id &&
           a.received_at == b.received_at;
}

}  // namespace

namespace {

// What an action reads before it goes to the server, in one trip to the store.
struct ActionReads {
    Account account;
    MailService::ActionSource source;
};

asio::awaitable<void> apply_mailbox_action_on(AccountOperationLocks& locks, MailService service,
                                              ActionSessions* sessions, Uuid account_id, std::string mailbox,
                                              std::uint32_t uid, imap::MailboxAction action) {
    // A move reads only rows no move writes (the account, the catalogue) before it writes its own, so it
    // needs the server's half of the lock alone until then; a deletion checks the message's row, which an
    // earlier move may still be writing.
    std::optional<AccountOperationLocks::Guard> guard;
    if (action == imap::MailboxAction::Delete)
        guard.emplace(co_await locks.acquire(account_id));
    else
        guard.emplace(co_await locks.acquire_server(account_id));
    const Store& store = service.store();
    auto read = [&store, &service, sessions, &account_id, &mailbox, uid, action] {
        if (sessions && action != imap::MailboxAction::Delete) {
            auto [stored, source] = service.read_account_and_move_source(account_id, mailbox, action);
            return ActionReads{enabled_account(std::move(stored)), std::move(source)};
        }
        ActionReads reads{enabled_account(store, account_id), {}};
        if (action == imap::MailboxAction::Delete && !store.message_by_uid(account_id, mailbox, uid))
            throw Error("Message is no longer available in this mailbox", ErrorKind::not_found);
        // A session of its own reads the rest as it opens.
        if (sessions) reads.source = service.read_action_source(reads.account, mailbox, action);
        return reads;
    };
    ActionReads reads = co_await async::run_blocking(read);
    MailboxActionOutcome outcome;
    if (sessions)
        outcome = co_await service.apply_action_on_kept_session(*sessions, std::move(reads.account),
                                                                std::move(reads.source), uid, action);
    else
        outcome = co_await service.apply_action(std::move(reads.account), mailbox, uid, action);

    // The server is done with: the next action goes to it while this one writes the store.
    co_await guard->hand_over_server();
    // One turn of the event loop first, so that the next action's own reads reach the store (one
    // connection) before this write does, and its command is on the wire while this one writes.
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    auto record = [&store, &account_id, &mailbox, uid, &outcome] {
        store.move_message(account_id, mailbox, uid, outcome.destination_mailbox, outcome.destination_uid);
    };
    co_await async::run_blocking(record);
}

}  // namespace

asio::awaitable<void> apply_mailbox_action(AccountOperationLocks& locks, MailService service, Uuid account_id,
                                           std::string mailbox, std::uint32_t uid, imap::MailboxAction action) {
    co_await apply_mailbox_action_on(locks, std::move(service), nullptr, account_id, std::move(mailbox), uid, action);
}

asio::awaitable<void> apply_mailbox_action(AccountOperationLocks& locks, MailService service, ActionSessions& sessions,
                                           Uuid account_id, std::string mailbox, std::uint32_t uid,
                                           imap::MailboxAction action) {
    co_await apply_mailbox_action_on(locks, std::move(service), &sessions, account_id, std::move(mailbox), uid, action);
}

asio::awaitable<MailSummary> set_message_starred(AccountOperationLocks& locks, MailService service,
                                                 std::string message_id, bool starred) {
    const Store& store = service.store();
    LockedRow locked = co_await lock_row_for_flag_change(locks, store, message_id);
    const std::uint32_t uid = row_uid(locked.row);
    co_await service.set_flagged(locked.account, locked.row.mailbox, uid, starred);
    auto write = [&store, &message_id, starred] { store.set_message_flagged(message_id, starred); };
    co_await async::run_blocking(write);

    if (starred) {
        // The re-fetch writes the starred copy; without it the message is still starred, and its body is
        // fetched again when it is next opened or by the background hydration.
        std::optional<MailSummary> fetched;
        try {
            fetched = co_await service.hydrate_message(locked.account, locked.row.mailbox, uid);
        } catch (...) {
            // Any failure (also one that is not the project's own error type): the flag has changed on the
            // server and in the store already, so the command succeeds with the stored row.
            spdlog::debug("starred message not fetched again message_id={} error={}", message_id,
                          current_exception_as_error().message());
        }
        if (fetched) co_return std::move(*fetched);
    }
    co_return co_await require_row(store, message_id);
}

asio::awaitable<void> set_message_read(AccountOperationLocks& locks, MailService service, std::string message_id,
                                       bool read) {
    const Store& store = service.store();
    LockedRow locked = co_await lock_row_for_flag_change(locks, store, message_id);
    co_await service.set_read(locked.account, locked.row.mailbox, row_uid(locked.row), read);
    auto write = [&store, &message_id, read] { store.set_message_read(message_id, read); };
    co_await async::run_blocking(write);
}

asio::awaitable<SentMessage> send_message(AccountOperationLocks& locks, MailService service,
                                          mime::ComposeMessage message) {
    auto guard = co_await locks.acquire(message.account_id);
    Account account = co_await enabled_account_for_operation(service.store(), message.account_id);
    SendReceipt receipt;
    std::optional<Error> failure;
    try {
        receipt = co_await service.deliver(std::move(account), std::move(message));
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        // The server may have taken the message: sending it again could deliver it twice.
        if (failure->message().ends_with(kUncertainDelivery)) {
            std::vector<std::string> causes(failure->chain().begin() + 1, failure->chain().end());
            throw Error(failure->message() + "; check with the recipients before sending it again", std::move(causes),
                        failure->kind());
        }
        throw *failure;
    }
    SentMessage sent;
    sent.reply = std::move(receipt.reply);
    if (receipt.sent_copy_failure) {
        spdlog::warn("sent message not filed in Sent error={}", receipt.sent_copy_failure->full_message());
        sent.warning = std::string(kNotSavedInSent);
    }
    co_return sent;
}

asio::awaitable<std::string> export_message(AccountOperationLocks& locks, MailService service, std::string message_id,
                                            SaveRawMessage save) {
    const Store& store = service.store();
    MailSummary first = co_await require_row(store, message_id);
    Uuid account_id = row_account_id(first);
    auto guard = co_await locks.acquire(account_id);
    std::optional<MailSummary> row = co_await read_row(store, message_id);
    if (!row || !same_export_identity(first, *row))
        throw Error("Message changed while it was being exported", ErrorKind::conflict);
    auto read_account = [&store, &account_id] { return store.account(account_id); };
    std::optional<Account> account = co_await async::run_blocking(read_account);
    if (!account) throw Error("Account not found", ErrorKind::not_found);
    const std::uint32_t uid = row_uid(*row);
    std::string raw = co_await service.fetch_raw_message(std::move(*account), row->mailbox, uid);
    auto write = [&save, &row, &raw] { return save(row->subject, raw); };
    co_return co_await async::run_blocking(write);
}

asio::awaitable<MailSummary> fetch_full_remote_message(MailService service, std::string message_id) {
    const Store& store = service.store();
    auto locate = [&store, &message_id] { return remote_message_locator(store, message_id); };
    auto [row, account] = co_await async::run_blocking(locate);
    co_return co_await service.fetch_full_message(std::move(account), row.mailbox, row_uid(row));
}

std::vector<AttachmentData> downloadable_attachments(std::vector<AttachmentData> attachments) {
    std::vector<AttachmentData> kept;
    for (auto& a : attachments)
        if (a.attachment.presentation == AttachmentPresentation::Downloadable ||
            a.attachment.presentation == AttachmentPresentation::Both)
            kept.push_back(std::move(a));
    return kept;
}

std::vector<AttachmentData> forwardable_attachments(std::vector<AttachmentData> attachments) {
    std::vector<AttachmentData> kept = downloadable_attachments(std::move(attachments));
    if (kept.size() > mime::kMaxAttachmentParts)
        throw Error("This message has more than " + std::to_string(mime::kMaxAttachmentParts) + " attachments",
                    ErrorKind::budget);
    std::uint64_t total = 0;
    for (const auto& a : kept) {
        total += a.data.size();
        if (a.data.size() > mime::kMaxAttachmentBytes || total > mime::kMaxMessageAttachmentBytes)
            throw Error("The original attachments exceed the forwarding limit", ErrorKind::budget);
    }
    return kept;
}

}  // namespace pelso::mail
