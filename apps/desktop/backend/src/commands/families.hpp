#pragma once

// Each family of commands lives in a file of its own and hands the registry its handlers by name; the
// registry's table keeps the names, threads and argument shapes of all 51 commands, so a command whose
// family has not bound it yet still checks its arguments and answers "... is not available yet".

#include "commands/registry.hpp"

#include <asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>

namespace pelso::desktop::commands {

// A main-thread command runs on the GTK thread. A task command runs either as a plain function on the
// runtime's blocking pool (store reads and writes, file work), or as a coroutine on the runtime's io
// threads (server work: it awaits sessions and hands store work to async::run_blocking itself). Neither
// kind touches GTK (Shell::run_on_main does).
using Handler = json::Json (*)(Shell&, const CommandArgs&, const std::string& window);
using AsyncHandler = asio::awaitable<json::Json> (*)(Shell&, CommandArgs, std::string window);

struct Binding {
    std::string_view name;
    Handler handler = nullptr;
    AsyncHandler async_handler = nullptr;  // task commands only; set instead of `handler`
};

std::span<const Binding> account_commands();       // accounts.cpp: accounts, add/update/remove, sync, re-index
std::span<const Binding> reading_commands();       // reading.cpp: search, smart inbox, content, conversations
std::span<const Binding> action_commands();        // actions.cpp: moves, flags, category, saving, export
std::span<const Binding> sending_commands();       // sending.cpp: send_message, take_uncertain_sends
std::span<const Binding> server_commands();        // server.cpp: remote search, unsubscribe, sender clean-up
std::span<const Binding> realtime_commands();      // realtime.cpp: the watchers
std::span<const Binding> menu_commands();          // menus.cpp: native context menus
std::span<const Binding> terminal_commands();      // terminal.cpp: the `pelso` link on the PATH
std::span<const Binding> ai_commands();            // ai.cpp: the assistant
std::span<const Binding> translation_commands();   // translation.cpp: language packs and detection
std::span<const Binding> notification_commands();  // notifications.cpp: desktop notifications
std::span<const Binding> window_commands();        // window.cpp: tray, external links, dropped files

}  // namespace pelso::desktop::commands
