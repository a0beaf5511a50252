// The commands that read stored mail: the conversation list and its search, the smart inbox, a message's
// content and attachments (fetched once from the server when no local copy holds them), conversation
// lookup for a reader window, the starred count, and the wait for background classification.

#include "commands/families.hpp"

#include "state/classification_scheduler.hpp"

#include "pelso/mail/operations/message_content.hpp"
#include "pelso/mail/realtime/cancellation.hpp"
#include "pelso/storage/search.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/uuid.hpp"

#include <asio/this_coro.hpp>

namespace pelso::desktop::commands {

namespace {

// Conversations are answered with their copies of their messages written once, as the bridge sends them
// (pack_reply_conversations): compared as rows, the copies are never built.
json::Json search(Shell& shell, const CommandArgs& args, const std::string&) {
    auto query = args.required<SearchQuery>("query");
    return to_json_copies_once(shell.state()->store.search_conversation_page(query));
}

json::Json search_smart_inbox(Shell& shell, const CommandArgs& args, const std::string&) {
    auto query = args.required<SmartInboxQuery>("query");
    auto sections = shell.state()->store.search_smart_inbox(query);
    json::Json out = json::Json::object();
    out["sections"] = json::array_of(sections, [](SmartInboxSectionPage& s) { return to_json_copies_once(std::move(s)); });
    return out;
}

json::Json conversation_for_target(Shell& shell, const CommandArgs& args, const std::string&) {
    auto target = args.required<ConversationTarget>("target");
    auto conversation = shell.state()->store.conversation_for_target(target);
    return conversation ? to_json_copies_once(std::move(*conversation)) : json::Json(nullptr);
}

json::Json starred_conversation_count(Shell& shell, const CommandArgs& args, const std::string&) {
    std::vector<Uuid> accounts;
    for (const auto& item : *args.raw("accountIds")) accounts.push_back(json::read_as<Uuid>(item));
    return json::Json(shell.state()->store.starred_conversation_count(accounts));
}

// A failure here is answered as {"kind": ...} (see the registry's rejection_value).
asio::awaitable<json::Json> message_content(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    auto id = args.required<std::string>("messageId");
    auto content = co_await mail::load_message_content(state->store, state->mail_service(), state->operation_locks, id);
    co_return to_json(content);
}

asio::awaitable<json::Json> message_attachments(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    auto id = args.required<std::string>("messageId");
    auto content = co_await mail::load_message_content(state->store, state->mail_service(), state->operation_locks, id);
    json::Json out = json::Json::array();
    for (const auto& a : content.attachments) out.push_back(to_json(a));
    co_return out;
}

asio::awaitable<json::Json> hydrate_message(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    auto id = args.required<std::string>("messageId");
    MailSummary row = co_await mail::hydrate_message(state->store, state->mail_service(), state->operation_locks, id);
    auto account_id = Uuid::parse(row.account_id);
    if (!account_id) throw Error("invalid account id in stored message: " + row.account_id, ErrorKind::invalid_input);
    // The body just stored may make the message classifiable.
    kick_classification(state, co_await asio::this_coro::executor);
    state->publish(mail::realtime::kMailHydratedEvent,
                   to_json(mail::realtime::MailHydrated{account_id->to_string(), row.id}));
    co_return to_json(row);
}

asio::awaitable<json::Json> classify_pending(Shell& shell, CommandArgs, std::string) {
    co_return json::Json(co_await desktop::classify_pending(shell.state()));
}

}  // namespace

std::span<const Binding> reading_commands() {
    static const Binding bindings[] = {
        {"search", search},
        {"search_smart_inbox", search_smart_inbox},
        {"conversation_for_target", conversation_for_target},
        {"starred_conversation_count", starred_conversation_count},
        {"message_content", nullptr, message_content},
        {"message_attachments", nullptr, message_attachments},
        {"hydrate_message", nullptr, hydrate_message},
        {"classify_pending", nullptr, classify_pending},
    };
    return bindings;
}

}  // namespace pelso::desktop::commands
