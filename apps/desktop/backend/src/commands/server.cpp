#include "commands/families.hpp"

#include "shell/shell_operations.hpp"
#include "state/app_state.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/operations/message_locator.hpp"
#include "pelso/mail/operations/server_operations.hpp"

namespace pelso::desktop::commands {

namespace {

asio::awaitable<MailSummary> fetch_stored_message(std::shared_ptr<AppState> state, std::string message_id) {
    auto locate = [&state, &message_id] { return mail::remote_message_locator(state->store, message_id); };
    auto [row, account] = co_await async::run_blocking(locate);
    co_return co_await state->mail_service().fetch_message(std::move(account), row.mailbox,
                                                           static_cast<std::uint32_t>(row.uid));
}

asio::awaitable<json::Json> unsubscribe_message(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    mail::OpenWebPage open = [](const std::string& url) { open_external_url(url); };
    mail::FetchStoredMessage fetch = [state](std::string message_id) {
        return fetch_stored_message(state, std::move(message_id));
    };
    mail::UnsubscribeResult result =
        co_await mail::unsubscribe_message(state->operation_locks, state->mail_service(),
                                           args.required<std::string>("messageId"), std::move(open), std::move(fetch));
    co_return mail::to_json(result);
}

asio::awaitable<json::Json> trash_messages_from_sender(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    mail::SenderCleanupCounts counts = co_await mail::trash_messages_from_sender(
        state->operation_locks, state->mail_service(), args.required<Uuid>("accountId"),
        args.required<std::string>("senderAddress"));
    co_return mail::to_json(counts);
}

}  // namespace

std::span<const Binding> server_commands() {
    static const Binding bindings[] = {
        {"unsubscribe_message", nullptr, unsubscribe_message},
        {"trash_messages_from_sender", nullptr, trash_messages_from_sender},
    };
    return bindings;
}

}  // namespace pelso::desktop::commands
