/*
 * Carries out archive, spam, trash and delete for a list of stored message ids, and formats their
 * results. For each id in turn, apply_mailbox_action looks up the row and its account on the
 * blocking pool, asks the mail service to act at the server, then moves the stored row to the
 * mailbox and UID the server reported. Each subcommand builds a MailService that owns the store
 * and carries the program's IMAP settings. Trash and delete refuse to run without confirmation.
 */
#include "action_commands.hpp"

#include "connection_settings.hpp"

#include "pelso/async/runtime.hpp"

#include <fmt/format.h>

#include <limits>

namespace pelso::cli {

std::string_view mailbox_action_label(imap::MailboxAction action) {
    switch (action) {
        case imap::MailboxAction::Archive: return "archived";
        case imap::MailboxAction::Spam: return "marked as spam";
        case imap::MailboxAction::NotSpam: return "marked as not spam";
        case imap::MailboxAction::Trash: return "moved to Trash";
        // Delete breaks out so that its label comes from the return after the switch, which also
        // answers any value outside the listed cases.
        case imap::MailboxAction::Delete: break;
    }
    return "permanently deleted";
}

void require_confirmation(bool confirmed, std::string_view action) {
    // For example, trash without --yes fails with "refusing to trash without --yes" as invalid
    // input, before the store or any server is touched.
    if (!confirmed) throw Error("refusing to " + std::string(action) + " without --yes", ErrorKind::invalid_input);
}

std::string mailbox_action_line(imap::MailboxAction action, std::size_t count) {
    // For example, Archive with 1 gives "archived 1 message", and Trash with 3 gives "moved to
    // Trash 3 messages".
    return fmt::format("{} {} message{}", mailbox_action_label(action), count, count == 1 ? "" : "s");
}

BuiltObject mailbox_action_object(imap::MailboxAction action, const std::vector<std::string>& message_ids) {
    BuiltObject object = BuiltObject::object();
    object["action"] = std::string(mailbox_action_label(action));
    object["message_ids"] = message_ids;
    return object;
}

namespace {

// What one message needs before its server is contacted: its row and its account.
struct ActionTarget {
    ActionTarget() = default;
    MailSummary message;
    Account account;
    // Zero until look_up sets it from the stored row's UID.
    std::uint32_t uid = 0;
};

// The checks run in order (message row, account UUID text, account row, UID range), and each
// failure names the id, so the first missing piece is the one reported.
ActionTarget look_up(const Store& store, const std::string& id) {
    ActionTarget target;
    std::optional<MailSummary> message = store.message(id);
    if (!message) throw Error("message not found: " + id, ErrorKind::not_found);
    std::optional<Uuid> account_id = Uuid::parse(message->account_id);
    if (!account_id)
        throw Error("invalid account ID for message " + id, {"'" + message->account_id + "' is not a valid UUID"},
                    ErrorKind::invalid_input);
    std::optional<Account> account = store.account(*account_id);
    if (!account) throw Error("account not found for message " + id, ErrorKind::not_found);
    // The stored UID must fit std::uint32_t, from 0 to 4294967295, before it is narrowed.
    if (message->uid < 0 || message->uid > std::numeric_limits<std::uint32_t>::max())
        throw Error("stored message has an invalid UID", ErrorKind::invalid_input);
    target.uid = checked_uid(*message);
    target.message = std::move(*message);
    target.account = std::move(*account);
    return target;
}

// The store is moved into the service, and the IMAP options are set before any action runs.
asio::awaitable<void> run_action(Store store, std::vector<std::string> ids, imap::MailboxAction action, bool json) {
    mail::MailService service(std::move(store));
    service.set_imap_options(imap_connect_options());
    co_await apply_mailbox_action(service, std::move(ids), action, json);
}

}  // namespace

asio::awaitable<void> apply_mailbox_action(const mail::MailService& service, std::vector<std::string> message_ids,
                                           imap::MailboxAction action, bool json) {
    const Store& store = service.store();
    std::vector<std::string> completed;
    for (const std::string& id : message_ids) {
        // Store reads block, so the lookup runs on the blocking pool rather than on the io thread.
        auto run_look_up = [&] { return look_up(store, id); };
        ActionTarget target = co_await async::run_blocking(run_look_up);
        mail::MailboxActionOutcome outcome;
        try {
            outcome = co_await service.apply_action(target.account, target.message.mailbox, target.uid, action);
        } catch (...) {
            throw current_exception_as_error().with_context("mailbox action failed for " + id);
        }
        // Runs only after the server succeeded, so the stored row follows the message to the
        // destination mailbox and UID the server reported.
        auto move_message = [&] {
            store.move_message(target.account.id, target.message.mailbox, target.uid, outcome.destination_mailbox,
                               outcome.destination_uid);
        };
        co_await async::run_blocking(move_message);
        // Only ids whose server action and store update both finished are listed.
        completed.push_back(id);
    }
    // JSON lists the completed ids; text gives only their count.
    if (json)
        print_value(mailbox_action_object(action, completed), true);
    else
        print_line(mailbox_action_line(action, completed.size()));
}

asio::awaitable<void> archive(Store store, MailboxActionArgs args, bool json) {
    co_await run_action(std::move(store), std::move(args.message_id), imap::MailboxAction::Archive, json);
}

asio::awaitable<void> spam(Store store, MailboxActionArgs args, bool json) {
    co_await run_action(std::move(store), std::move(args.message_id), imap::MailboxAction::Spam, json);
}

// Confirmation is checked before the store is handed on, so no server is contacted without --yes.
asio::awaitable<void> trash(Store store, ConfirmedMailboxActionArgs args, bool json) {
    require_confirmation(args.yes, "trash");
    co_await run_action(std::move(store), std::move(args.message_id), imap::MailboxAction::Trash, json);
}

asio::awaitable<void> delete_messages(Store store, ConfirmedMailboxActionArgs args, bool json) {
    require_confirmation(args.yes, "permanently delete");
    co_await run_action(std::move(store), std::move(args.message_id), imap::MailboxAction::Delete, json);
}

}  // namespace pelso::cli
