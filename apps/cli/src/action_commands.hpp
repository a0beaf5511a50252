#pragma once

// `archive`, `spam`, `trash` and `delete`: each named message is acted on at its server and then in the
// store, one after the other in the order given; the first failure ends the command.

#include "cli.hpp"
#include "output.hpp"

#include "pelso/mail/imap/mailboxes.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/storage/store.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::cli {

// "archived", "marked as spam", "marked as not spam", "moved to Trash", "permanently deleted".
std::string_view mailbox_action_label(imap::MailboxAction action);

// Fails with "refusing to {action} without --yes" unless confirmed.
void require_confirmation(bool confirmed, std::string_view action);

// "{label} {n} message" with an "s" unless n is 1.
std::string mailbox_action_line(imap::MailboxAction action, std::size_t count);
// {"action": label, "message_ids": [...]}.
BuiltObject mailbox_action_object(imap::MailboxAction action, const std::vector<std::string>& message_ids);

// Looks each id up, acts on it through `service` and records the outcome with Store::move_message, then
// prints the summary. Nothing is printed when a message fails; those before it stay done.
asio::awaitable<void> apply_mailbox_action(const mail::MailService& service, std::vector<std::string> message_ids,
                                           imap::MailboxAction action, bool json);

// The four subcommands, with the program's connection settings.
asio::awaitable<void> archive(Store store, MailboxActionArgs args, bool json);
asio::awaitable<void> spam(Store store, MailboxActionArgs args, bool json);
asio::awaitable<void> trash(Store store, ConfirmedMailboxActionArgs args, bool json);
asio::awaitable<void> delete_messages(Store store, ConfirmedMailboxActionArgs args, bool json);

}  // namespace pelso::cli
