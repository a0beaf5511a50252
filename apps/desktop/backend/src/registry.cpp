/*
 * Holds the table of commands a page can invoke: each entry has a name, the thread it runs on, a
 * handler (null when not built yet) and argument specs. dispatch_command finds the entry by name,
 * then run_handler validates the arguments before calling the handler. Main-thread commands are
 * answered before dispatch returns. Task commands are spawned on the runtime's executor and run on
 * its blocking pool; their answer is posted back to the main thread. Any failure becomes the
 * answer through rejection_value, and command_table exposes the names and threads.
 */
#include "registry.hpp"

#include "notifier.hpp"
#include "shell_operations.hpp"
#include "tray.hpp"

#include "pelso/provider/provider.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/time.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <spdlog/spdlog.h>

#include <future>

namespace pelso::desktop {

namespace {

using MainHandler = json::Json (*)(Shell&, const CommandArgs&, const std::string& window);
// Task commands run on the asynchronous runtime's blocking pool; they never touch GTK directly.
using TaskHandler = json::Json (*)(Shell&, const CommandArgs&, const std::string& window);

// Each stored account is serialized with its to_json, in the order the store returns them.
json::Json accounts(Shell& shell, const CommandArgs&, const std::string&) {
    json::Json out = json::Json::array();
    for (const auto& account : shell.state()->store.accounts()) {
        json::Json j;
        to_json(j, account);
        out.push_back(std::move(j));
    }
    return out;
}

json::Json provider_presets(Shell&, const CommandArgs&, const std::string&) {
    json::Json out = json::Json::array();
    for (const auto& preset : provider::PROVIDER_PRESETS) {
        json::Json j;
        to_json(j, preset);
        out.push_back(std::move(j));
    }
    return out;
}

// The lock is held for the whole copy, so writers cannot change the progress map while it is being
// walked.
json::Json mail_rebuild_status(Shell& shell, const CommandArgs&, const std::string&) {
    auto state = shell.state();
    json::Json out = json::Json::array();
    std::lock_guard lock(state->mail_rebuild_progress_lock);
    for (const auto& [id, progress] : state->mail_rebuild_progress) {
        json::Json j;
        to_json(j, progress);
        out.push_back(std::move(j));
    }
    return out;
}

// Both labels are required; the null result only acknowledges the call.
json::Json configure_tray(Shell& shell, const CommandArgs& args, const std::string&) {
    auto open = args.required<std::string>("openLabel");
    auto quit = args.required<std::string>("quitLabel");
    shell.tray().configure(open, quit);
    return nullptr;
}

json::Json open_external_url_command(Shell&, const CommandArgs& args, const std::string&) {
    open_external_url(args.required<std::string>("url"));
    return nullptr;
}

// Logs the time from detection to delivery; e.g. detectedAt 1.5 s ago logs 1500, and a detectedAt
// later than now (clock skew) logs 0 rather than a negative number.
json::Json record_notification_delivered(Shell&, const CommandArgs& args, const std::string&) {
    auto account = args.required<Uuid>("accountId");
    auto event = args.required<Uuid>("eventId");
    auto detected_text = args.required<std::string>("detectedAt");
    auto detected = parse_rfc3339(detected_text);
    if (!detected) throw Error("input contains invalid characters", ErrorKind::invalid_input);
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(now_utc() - *detected).count();
    spdlog::info("new mail notification delivered account_id={} event_id={} notification_latency_ms={}",
                 account.to_string(), event.to_string(), latency < 0 ? 0 : latency);
    return nullptr;
}

json::Json send_desktop_notification(Shell& shell, const CommandArgs& args, const std::string&) {
    const json::Json* raw = args.raw("notification");
    // fail always throws, so the dereference below only runs when the key is present.
    if (!raw) args.fail("notification", "command send_desktop_notification missing required key notification");
    DesktopNotification n;
    try {
        // Parse errors are rethrown as argument failures on "notification", keeping the "invalid
        // args" form.
        n = read_desktop_notification(*raw);
    } catch (const Error& e) {
        args.fail("notification", e.message());
    }
    // libnotify lives on the main thread; the task waits there only for the hand-over, not the click.
    std::promise<void> shown;
    auto done = shown.get_future();
    // `shell` and `shown` are captured by reference; that stays valid only because this function
    // waits on done.get() before returning.
    Shell::run_on_main([&shell, &shown, n] {
        try {
            shell.notifier().show(n);
            shown.set_value();
        } catch (...) {
            shown.set_exception(std::current_exception());
        }
    });
    done.get();
    return nullptr;
}

json::Json read_dropped_files(Shell& shell, const CommandArgs& args, const std::string& window) {
    auto receipt = args.required<std::string>("receipt");
    // The receipt is consumed together with the calling window's label, and the files it names are
    // then materialized and serialized.
    auto files = shell.receipts()->consume(receipt, window);
    json::Json out = json::Json::array();
    for (const auto& a : materialize_dropped_files(std::move(files))) {
        json::Json j;
        to_json(j, a);
        out.push_back(std::move(j));
    }
    return out;
}

// One command: its name, the thread it runs on, its handler and the argument specs checked before
// it runs.
struct Entry {
    std::string_view name;
    CommandThread thread;
    // Null: the command belongs to a part of the application that is not built yet.
    json::Json (*handler)(Shell&, const CommandArgs&, const std::string&);
    // The JSON arguments, "key:type" with type uuid, text, bool, u32, u32? (optional), object, list,
    // uuids or channel; read in this order before the command runs, so malformed calls are refused
    // the same way whether or not the command is built yet.
    std::vector<std::string_view> arguments = {};
};

// Each spec splits at its first colon, e.g. "limit:u32?" gives key "limit" and type "u32?". The
// required and optional reads throw on a bad value; an optional key may be missing. Every failure
// throws out of the loop, so the first bad argument in spec order is the one reported.
void check_arguments(const Entry& entry, const CommandArgs& args) {
    for (std::string_view argument : entry.arguments) {
        auto colon = argument.find(':');
        std::string_view key = argument.substr(0, colon), type = argument.substr(colon + 1);
        if (type == "uuid") args.required<Uuid>(key);
        else if (type == "text") args.required<std::string>(key);
        else if (type == "bool") args.required<bool>(key);
        else if (type == "u32") args.required<std::uint32_t>(key);
        else if (type == "u32?") args.optional<std::uint32_t>(key);
        else if (type == "uuids") {
            // "uuids" must be present, be an array, and every element must read as a Uuid; an
            // element's error is reported under the list's key.
            const json::Json* v = args.raw(key);
            if (!v) args.fail(key, "command " + args.command() + " missing required key " + std::string(key));
            if (!v->is_array()) args.fail(key, json::invalid_type(*v, "a sequence").message());
            for (const auto& item : *v) {
                try {
                    json::read_as<Uuid>(item);
                } catch (const Error& e) {
                    args.fail(key, e.message());
                }
            }
        }
        else {
            // "object", "list" and "channel" only check the value's shape; a channel is an object
            // that carries the "__pelsoChannel" key. Any other type name only requires the key.
            const json::Json* v = args.raw(key);
            if (!v) args.fail(key, "command " + args.command() + " missing required key " + std::string(key));
            if (type == "object" && !v->is_object()) args.fail(key, json::invalid_type(*v, "a map").message());
            if (type == "list" && !v->is_array()) args.fail(key, json::invalid_type(*v, "a sequence").message());
            if (type == "channel" && !(v->is_object() && v->contains("__pelsoChannel")))
                args.fail(key, "invalid channel reference");
        }
    }
}

const std::vector<Entry>& entries() {
    using enum CommandThread;
    // The table is built once, on the first call. Entries with a null handler still have their
    // arguments checked, then are refused as not_found.
    static const std::vector<Entry> table = {
        {"accounts", task, accounts},
        {"add_account", task, nullptr, {"input:object"}},
        {"update_account", task, nullptr, {"input:object"}},
        {"remove_account", task, nullptr, {"accountId:uuid"}},
        {"provider_presets", task, provider_presets},
        {"show_account_context_menu", task, nullptr, {"accountId:uuid", "renameLabel:text"}},
        {"show_email_address_context_menu", main, nullptr, {"accountId:uuid", "address:text", "copyLabel:text", "newMessageLabel:text"}},
        {"sync_account", task, nullptr, {"accountId:uuid", "limit:u32?", "full:bool", "onProgress:channel"}},
        {"start_realtime_sync", task, nullptr},
        {"reconcile_realtime_sync", task, nullptr},
        {"realtime_sync_status", task, nullptr},
        {"mail_rebuild_status", task, mail_rebuild_status},
        {"hydrate_message", task, nullptr, {"messageId:text"}},
        {"message_content", task, nullptr, {"messageId:text"}},
        {"message_attachments", task, nullptr, {"messageId:text"}},
        {"save_attachment", task, nullptr, {"messageId:text", "attachmentId:text"}},
        {"save_all_attachments", task, nullptr, {"messageId:text"}},
        {"forward_attachments", task, nullptr, {"messageId:text"}},
        {"export_message", task, nullptr, {"messageId:text"}},
        {"send_message", task, nullptr, {"draft:object"}},
        {"set_message_read", task, nullptr, {"messageId:text", "read:bool"}},
        {"set_message_starred", task, nullptr, {"messageId:text", "starred:bool"}},
        {"set_message_category", task, nullptr, {"messageId:text", "category:text"}},
        {"apply_mailbox_action", task, nullptr, {"accountId:uuid", "mailbox:text", "uid:u32", "action:text"}},
        {"trash_messages_from_sender", task, nullptr, {"accountId:uuid", "senderAddress:text"}},
        {"unsubscribe_message", task, nullptr, {"messageId:text"}},
        {"search", task, nullptr, {"query:object"}},
        {"search_smart_inbox", task, nullptr, {"query:object"}},
        {"search_remote", task, nullptr, {"query:object"}},
        {"conversation_for_target", task, nullptr, {"target:object"}},
        {"starred_conversation_count", task, nullptr, {"accountIds:uuids"}},
        {"classify_pending", task, nullptr},
        {"ai_available", task, nullptr, {"input:object"}},
        {"ai_summarize", task, nullptr, {"input:object"}},
        {"ai_draft", task, nullptr, {"input:object"}},
        {"set_ai_api_key", task, nullptr, {"apiKey:text"}},
        {"send_desktop_notification", task, send_desktop_notification},
        {"record_notification_delivered", main, record_notification_delivered},
        {"open_external_url", main, open_external_url_command},
        {"configure_tray", main, configure_tray},
        {"terminal_command_status", main, nullptr},
        {"install_terminal_command", task, nullptr},
        {"remove_terminal_command", task, nullptr},
        {"read_dropped_files", task, read_dropped_files},
        {"translation_models", main, nullptr},
        {"translation_model_files", main, nullptr, {"source:text"}},
        {"translation_detect_language", main, nullptr, {"text:text"}},
        {"translation_install_model", task, nullptr, {"source:text", "onProgress:channel"}},
        {"translation_cancel_install", main, nullptr, {"source:text"}},
        {"translation_remove_model", task, nullptr, {"source:text"}},
    };
    return table;
}

// A failing message_content answers an object naming the failure's kind; every kind of failure the
// command can meet before the content module exists is transient.
json::Json rejection_value(std::string_view command, const std::exception& e) {
    // CommandArgs::fail writes "invalid args `" at the start, so that prefix tells argument errors
    // apart from every other failure.
    auto* error = dynamic_cast<const Error*>(&e);
    const bool argument_problem = error && error->is(ErrorKind::invalid_input) && error->message().starts_with("invalid args `");
    // e.g. message_content without messageId answers the error text, while message_content with
    // good arguments answers {"kind":"transient"}, since its null handler throws not_found.
    if (command == "message_content" && !argument_problem) return json::Json{{"kind", "transient"}};
    return json::Json(error_text(e));
}

json::Json run_handler(const Entry& entry, Shell& shell, const CommandArgs& args, const std::string& window) {
    // Arguments are checked before the missing handler, so a malformed call gets the same argument
    // error whether or not the command is built.
    check_arguments(entry, args);
    if (!entry.handler) throw Error(std::string(entry.name) + " is not available yet", ErrorKind::not_found);
    return entry.handler(shell, args, window);
}

}  // namespace

const json::Json* CommandArgs::raw(std::string_view key) const {
    // A payload that is not an object, or lacks the key, both give null.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
}

// Always throws; the message starts with the prefix rejection_value looks for.
void CommandArgs::fail(std::string_view key, std::string_view reason) const {
    throw Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason),
                ErrorKind::invalid_input);
}

std::string error_text(const std::exception& e) {
    // The project's Error answers with its message; any other exception with what().
    if (auto* pe = dynamic_cast<const Error*>(&e)) return pe->message();
    return e.what();
}

const std::vector<CommandInfo>& command_table() {
    // Built once from entries(), in table order.
    static const std::vector<CommandInfo> infos = [] {
        std::vector<CommandInfo> out;
        for (const auto& e : entries()) out.push_back({e.name, e.thread});
        return out;
    }();
    return infos;
}

bool dispatch_command(Shell& shell, Invocation& invocation) {
    const Entry* entry = nullptr;
    // Linear scan where a later equal name would win; the names in the table are distinct.
    for (const auto& e : entries())
        if (e.name == invocation.command) entry = &e;
    // False means the name is not in this table; the caller decides what to do with it.
    if (!entry) return false;

    if (entry->thread == CommandThread::main) {
        // The arguments are moved out of the invocation, so it carries no payload after this.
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
            try {
                // The lambda captures the coroutine's locals by reference, which is valid because
                // the frame lives while it awaits.
                value = co_await async::run_blocking([&] {
                    CommandArgs args(inv.command, std::move(inv.args));
                    return run_handler(*entry, shell, args, inv.window_label);
                });
            } catch (const std::exception& e) {
                ok = false;
                value = rejection_value(entry->name, e);
            }
            // The answer is always delivered on the main thread, with ok false and the rejection
            // value when the handler threw.
            Shell::run_on_main([resolve = std::move(inv.resolve), ok, value = std::move(value)]() mutable {
                resolve(ok, std::move(value));
            });
        },
        asio::detached);
    return true;
}

}  // namespace pelso::desktop
