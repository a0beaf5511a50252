/*
 * Holds the table of commands the web application may invoke, each row with its thread and
 * argument spec, and routes an invocation to the handler that a command family binds under the
 * same name. dispatch_command finds the row, checks the arguments against the spec and looks up
 * the binding. It then either runs the handler at once on the main thread or spawns a detached
 * coroutine whose answer is posted back to the main thread. Failures become rejection values, as
 * text except for message_content. registry_binding_faults cross-checks the families against the
 * table, so a mismatch shows up as a list of faults.
 */
#include "commands/registry.hpp"

#include "commands/families.hpp"

#include "pelso/mail/operations/message_content.hpp"
#include "pelso/support/error.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <spdlog/spdlog.h>

#include <map>

namespace pelso::desktop {

namespace {

// One row of the command table: the name the web application sends, and whether its handler runs
// synchronously on the main thread or as a task.
struct Entry {
    std::string_view name;
    CommandThread thread;
    // The JSON arguments, "key:type" with type uuid, text, bool, u32, u32? (optional), object, list,
    // uuids or channel; read in this order before the command runs, so malformed calls are refused
    // the same way whether or not the command is built yet.
    std::vector<std::string_view> arguments = {};
};

// Validates each declared argument in spec order and throws through CommandArgs::fail at the first
// bad one, so the rejection names that key; for sync_account, a missing accountId is reported even
// when limit is also wrong. Values are only read here; the handler reads them again.
void check_arguments(const Entry& entry, const CommandArgs& args) {
    for (std::string_view argument : entry.arguments) {
        // The key is the text before the first colon and the type is everything after it, so
        // "limit:u32?" gives key limit and type u32?.
        auto colon = argument.find(':');
        std::string_view key = argument.substr(0, colon), type = argument.substr(colon + 1);
        // An optional u32 passes when the key is absent or null, but fails when it is present with
        // another type.
        if (type == "uuid") args.required<Uuid>(key);
        else if (type == "text") args.required<std::string>(key);
        else if (type == "bool") args.required<bool>(key);
        else if (type == "u32") args.required<std::uint32_t>(key);
        else if (type == "u32?") args.optional<std::uint32_t>(key);
        else if (type == "uuids") {
            // A uuids list must be present and be an array, and each item must read as a Uuid; an
            // empty array passes.
            const json::Json* v = args.raw(key);
            if (!v) args.fail(key, "command " + args.command() + " missing required key " + std::string(key));
            if (!v->is_array()) args.fail(key, json::invalid_type(*v, "a sequence").message());
            for (const auto& item : *v) {
                try {
                    json::read_as<Uuid>(item);
                } catch (const Error& e) {
                    // A bad item is reported under the list's key, with the item's own reading
                    // error.
                    args.fail(key, e.message());
                }
            }
        }
        else {
            // object, list and channel only check the value's JSON shape; a channel must be an
            // object that carries a __pelsoChannel key, whatever that key's value.
            const json::Json* v = args.raw(key);
            if (!v) args.fail(key, "command " + args.command() + " missing required key " + std::string(key));
            if (type == "object" && !v->is_object()) args.fail(key, json::invalid_type(*v, "a map").message());
            if (type == "list" && !v->is_array()) args.fail(key, json::invalid_type(*v, "a sequence").message());
            if (type == "channel" && !(v->is_object() && v->contains("__pelsoChannel")))
                args.fail(key, "invalid channel reference");
        }
    }
}

// Built once on first call. The row order is the order that command_table and available_commands
// report, and each row's thread decides where dispatch_command runs the handler.
const std::vector<Entry>& entries() {
    using enum CommandThread;
    static const std::vector<Entry> table = {
        {"accounts", task},
        {"add_account", task, {"input:object"}},
        {"update_account", task, {"input:object"}},
        {"remove_account", task, {"accountId:uuid"}},
        {"provider_presets", task},
        {"show_account_context_menu", task, {"accountId:uuid", "renameLabel:text"}},
        {"show_email_address_context_menu", main, {"accountId:uuid", "address:text", "copyLabel:text", "newMessageLabel:text"}},
        {"sync_account", task, {"accountId:uuid", "limit:u32?", "full:bool", "onProgress:channel"}},
        {"start_realtime_sync", task},
        {"reconcile_realtime_sync", task},
        {"realtime_sync_status", task},
        {"mail_rebuild_status", task},
        {"hydrate_message", task, {"messageId:text"}},
        {"message_content", task, {"messageId:text"}},
        {"message_attachments", task, {"messageId:text"}},
        {"save_attachment", task, {"messageId:text", "attachmentId:text"}},
        {"save_all_attachments", task, {"messageId:text"}},
        {"forward_attachments", task, {"messageId:text"}},
        {"export_message", task, {"messageId:text"}},
        {"send_message", task, {"draft:object"}},
        {"take_uncertain_sends", task},
        {"set_message_read", task, {"messageId:text", "read:bool"}},
        {"set_message_starred", task, {"messageId:text", "starred:bool"}},
        {"set_message_category", task, {"messageId:text", "category:text"}},
        {"apply_mailbox_action", task, {"accountId:uuid", "mailbox:text", "uid:u32", "action:text"}},
        {"trash_messages_from_sender", task, {"accountId:uuid", "senderAddress:text"}},
        {"unsubscribe_message", task, {"messageId:text"}},
        {"search", task, {"query:object"}},
        {"search_smart_inbox", task, {"query:object"}},
        {"search_remote", task, {"query:object"}},
        {"conversation_for_target", task, {"target:object"}},
        {"starred_conversation_count", task, {"accountIds:uuids"}},
        {"classify_pending", task},
        {"ai_available", task, {"input:object"}},
        {"ai_summarize", task, {"input:object"}},
        {"ai_draft", task, {"input:object"}},
        {"set_ai_api_key", task, {"apiKey:text"}},
        {"send_desktop_notification", task},
        {"record_notification_delivered", main},
        {"open_external_url", main},
        {"configure_tray", main},
        {"terminal_command_status", main},
        {"install_terminal_command", task},
        {"remove_terminal_command", task},
        {"read_dropped_files", task},
        {"translation_models", task},
        {"translation_model_files", task, {"source:text"}},
        {"translation_detect_language", main, {"text:text"}},
        {"translation_install_model", task, {"source:text", "onProgress:channel"}},
        {"translation_cancel_install", main, {"source:text"}},
        {"translation_remove_model", task, {"source:text"}},
    };
    return table;
}

// A failing message_content answers an object naming the failure's kind (never the text itself), except
// for the shell's own argument error.
json::Json rejection_value(std::string_view command, const std::exception& e) {
    auto* error = dynamic_cast<const Error*>(&e);
    // An argument error is an Error of kind invalid_input whose message starts with "invalid args
    // `", exactly as CommandArgs::fail builds it.
    const bool argument_problem = error && error->is(ErrorKind::invalid_input) && error->message().starts_with("invalid args `");
    // For message_content, any other failure, including one that is not an Error, is classified
    // from its text, and only the kind's name is sent, as an object with a single "kind" field.
    if (command == "message_content" && !argument_problem) {
        json::Json kind = json::Json::object();
        kind["kind"] = mail::to_string(mail::message_content_error_kind(error_text(e)));
        return kind;
    }
    // Every other command, and message_content's argument errors, reject with the outermost
    // message from error_text.
    return json::Json(error_text(e));
}

using commands::Binding;

// The families whose bindings fill bound_handlers and are checked by registry_binding_faults; a
// family left out of this list has none of its bindings dispatched.
std::span<const Binding> (*const kFamilies[])() = {
    commands::account_commands,     commands::reading_commands,  commands::action_commands,
    commands::sending_commands,     commands::server_commands,   commands::realtime_commands,
    commands::menu_commands,        commands::terminal_commands, commands::ai_commands,
    commands::translation_commands, commands::notification_commands, commands::window_commands,
};

// The handlers the families bind, by command name. A binding of a name outside the table, or of one name
// twice, is a programming error that registry_binding_faults() reports.
const std::map<std::string_view, Binding>& bound_handlers() {
    // Built once on first use; emplace keeps the first binding when a name is bound twice, so a
    // later duplicate is ignored at dispatch.
    static const std::map<std::string_view, Binding> handlers = [] {
        std::map<std::string_view, Binding> out;
        for (auto family : kFamilies)
            for (const Binding& b : family()) out.emplace(b.name, b);
        return out;
    }();
    return handlers;
}

const Binding& binding_for(const Entry& entry) {
    auto it = bound_handlers().find(entry.name);
    // A table command that no family binds is rejected with kind not_found, after its arguments
    // have already been checked.
    if (it == bound_handlers().end()) throw Error(std::string(entry.name) + " is not available yet", ErrorKind::not_found);
    return it->second;
}

// Main-thread path: runs the plain handler synchronously and lets any exception reach
// dispatch_command, which turns it into a rejection.
json::Json run_handler(const Entry& entry, Shell& shell, const CommandArgs& args, const std::string& window) {
    check_arguments(entry, args);
    const Binding& binding = binding_for(entry);
    // A main-thread command bound only to a coroutine cannot be awaited here, so it is rejected
    // instead of run; registry_binding_faults also reports this pairing.
    if (!binding.handler) throw Error(std::string(entry.name) + " cannot run on the main thread", ErrorKind::other);
    return binding.handler(shell, args, window);
}

// A task command: a coroutine handler runs on the io threads, a plain one on the blocking pool. With
// `encode`, the answer's reply text is written into `text` on the blocking pool (for a plain handler in the
// same trip): a large answer holds neither the event loop nor the main thread.
asio::awaitable<json::Json> run_task(const Entry& entry, Shell& shell, CommandArgs args, std::string window,
                                     const ReplyEncoder* encode, std::string& text) {
    // Arguments are checked before the binding lookup, so an unbound command with malformed
    // arguments rejects with the argument error.
    check_arguments(entry, args);
    const Binding& binding = binding_for(entry);
    if (binding.async_handler) {
        // args and window are moved into the coroutine handler.
        json::Json value = co_await binding.async_handler(shell, std::move(args), std::move(window));
        if (encode) {
            // encode is called with true, marking the text as a success answer.
            auto write = [&] { text = (*encode)(true, value); };
            co_await async::run_blocking(write);
        }
        co_return value;
    }
    auto handler = [&] {
        json::Json value = binding.handler(shell, args, window);
        if (encode) text = (*encode)(true, value);
        return value;
    };
    // The plain handler and, when asked, the encoding run in one blocking-pool trip, and the
    // handler's value is returned through it.
    co_return co_await async::run_blocking(handler);
}

}  // namespace

// Null when the arguments are not a JSON object or lack the key. A key present with JSON null
// yields a pointer to that null: optional treats it as absent, while required hands it to read_as.
const json::Json* CommandArgs::raw(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
}

void CommandArgs::fail(std::string_view key, std::string_view reason) const {
    // rejection_value looks for this "invalid args `" prefix to keep argument errors as text for
    // message_content.
    throw Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason),
                ErrorKind::invalid_input);
}

std::string error_text(const std::exception& e) {
    // An Error carries its own message; any other exception falls back to what().
    if (auto* pe = dynamic_cast<const Error*>(&e)) return pe->message();
    return e.what();
}

// Walks every family binding and collects one text per problem, so a single binding may add
// several faults.
std::vector<std::string> registry_binding_faults() {
    std::vector<std::string> faults;
    std::map<std::string_view, int> seen;
    for (auto family : kFamilies)
        for (const Binding& b : family()) {
            bool known = false;
            for (const auto& e : entries()) known = known || e.name == b.name;
            if (!known) faults.push_back("unknown command " + std::string(b.name));
            // Having both handlers or neither is a fault; comparing the two negated pointers is
            // true exactly when both are null or both are set.
            if (!b.handler == !b.async_handler) faults.push_back("needs exactly one handler: " + std::string(b.name));
            // Only main-thread rows are checked here, since run_handler rejects a binding that has
            // no plain handler.
            for (const auto& e : entries())
                if (e.name == b.name && e.thread == CommandThread::main && !b.handler)
                    faults.push_back("main-thread command with a coroutine handler: " + std::string(b.name));
            // The fault is added on the second binding only, so a name bound three times gives one
            // "bound twice" line.
            if (++seen[b.name] == 2) faults.push_back("bound twice: " + std::string(b.name));
        }
    return faults;
}

// Table rows that some family binds, in table order; the rest reject with "not available yet" when
// dispatched.
std::vector<std::string_view> available_commands() {
    std::vector<std::string_view> out;
    for (const auto& e : entries())
        if (bound_handlers().contains(e.name)) out.push_back(e.name);
    return out;
}

const std::vector<CommandInfo>& command_table() {
    // Copies name and thread out of each row once; the returned reference stays valid for the rest
    // of the program.
    static const std::vector<CommandInfo> infos = [] {
        std::vector<CommandInfo> out;
        for (const auto& e : entries()) out.push_back({e.name, e.thread});
        return out;
    }();
    return infos;
}

bool dispatch_command(Shell& shell, Invocation& invocation) {
    // Linear scan over the table by exact name; when nothing matches, the caller gets false and
    // the invocation is not used.
    const Entry* entry = nullptr;
    for (const auto& e : entries())
        if (e.name == invocation.command) entry = &e;
    if (!entry) return false;

    // A main-thread command is answered before dispatch_command returns, whether it succeeds or
    // fails.
    if (entry->thread == CommandThread::main) {
        // The arguments are moved out of the invocation.
        CommandArgs args(invocation.command, std::move(invocation.args));
        try {
            invocation.resolve(true, run_handler(*entry, shell, args, invocation.window_label));
        } catch (const std::exception& e) {
            invocation.resolve(false, rejection_value(entry->name, e));
        }
        return true;
    }
    // A task: the request is answered later, on the main thread; the event loop is never held.
    asio::co_spawn(
        shell.runtime().executor(),
        [&shell, entry, inv = std::move(invocation)]() mutable -> asio::awaitable<void> {
            bool ok = true;
            json::Json value;
            std::string text;
            // Two steps happen only when the invocation offers both an encoder and a send
            // callback: the answer is encoded off the main thread and only its text crosses over.
            // Otherwise the JSON value itself goes to resolve on the main thread.
            const bool two_steps = inv.encode && inv.send;
            try {
                // The invocation was moved into this coroutine, so its command, args and callbacks
                // live as long as the task, after dispatch_command has returned.
                value = co_await run_task(*entry, shell, CommandArgs(inv.command, std::move(inv.args)), inv.window_label,
                                          two_steps ? &inv.encode : nullptr, text);
            } catch (const std::exception& e) {
                ok = false;
                value = rejection_value(entry->name, e);
                // A rejection is encoded with false, marking the text as a failure.
                if (two_steps) text = inv.encode(false, value);
            }
            if (!two_steps) {
                // Posted to the main thread, where resolve is called with ok and the moved value.
                Shell::run_on_main([resolve = std::move(inv.resolve), ok, value = std::move(value)]() mutable {
                    resolve(ok, std::move(value));
                });
                co_return;
            }
            // The value is let go here, once its text is on its way.
            Shell::run_on_main([send = std::move(inv.send), text = std::move(text)]() mutable { send(std::move(text)); });
        },
        asio::detached);
    // true means the command was recognised, not that it succeeded; a task's answer arrives later.
    return true;
}

}  // namespace pelso::desktop
