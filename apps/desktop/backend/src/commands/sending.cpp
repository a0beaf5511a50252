#include "commands/families.hpp"

#include "state/app_state.hpp"

#include "pelso/mail/operations/message_actions.hpp"

namespace pelso::desktop::commands {

namespace {

// The server's final reply and, for a message delivered whose Sent copy failed, the warning the compose
// window shows instead of an error (a failure would invite sending the message twice). The draft's
// attachments are taken over from the request: the message is built and sent from that one copy.
asio::awaitable<json::Json> send_message(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    mail::SentMessage sent = co_await mail::send_message(state->operation_locks, state->mail_service(),
                                                         args.take<mime::ComposeMessage>("draft"));
    json::Json out = json::Json::object();
    out["reply"] = sent.reply;
    out["warning"] = sent.warning ? json::Json(*sent.warning) : json::Json(nullptr);
    co_return out;
}

// The sends of an earlier run whose delivery is unknown, each handed over once: the mailbox window tells
// the person which message it is and that its copy is in Drafts.
json::Json take_uncertain_sends(Shell& shell, const CommandArgs&, const std::string&) {
    auto state = shell.state();
    std::vector<mail::SettledOutgoing> taken;
    {
        std::lock_guard lock(state->uncertain_sends_lock);
        taken.swap(state->uncertain_sends);
    }
    json::Json out = json::Json::array();
    for (const auto& settled : taken) {
        json::Json item = json::Json::object();
        item["accountId"] = settled.account_id.to_string();
        item["subject"] = settled.subject;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

std::span<const Binding> sending_commands() {
    static const Binding bindings[] = {
        {"send_message", nullptr, send_message},
        {"take_uncertain_sends", take_uncertain_sends},
    };
    return bindings;
}

}  // namespace pelso::desktop::commands
