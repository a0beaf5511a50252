/*
 * Binds the realtime sync commands. Two names share one coroutine, which awaits the realtime
 * watchers' reconcile against the app state and answers null. A plain handler lists each watcher
 * status as a JSON array.
 */
#include "commands/families.hpp"

#include "shell/shell.hpp"
#include "state/app_state.hpp"

namespace pelso::desktop::commands {

namespace {

// Both names bring the watchers in line with the stored accounts.
asio::awaitable<json::Json> reconcile_realtime_sync(Shell& shell, CommandArgs, std::string) {
    auto state = shell.state();
    co_await state->realtime.reconcile(*state);
    co_return json::Json(nullptr);
}

json::Json realtime_sync_status(Shell& shell, const CommandArgs&, const std::string&) {
    json::Json list = json::Json::array();
    for (const auto& status : shell.state()->realtime.statuses()) list.push_back(json::Json(status));
    return list;
}

// Both reconcile names fill the coroutine slot, so they run on the io threads; the status binding
// fills the plain slot.
constexpr Binding kBindings[] = {
    {"start_realtime_sync", nullptr, reconcile_realtime_sync},
    {"reconcile_realtime_sync", nullptr, reconcile_realtime_sync},
    {"realtime_sync_status", realtime_sync_status},
};

}  // namespace

std::span<const Binding> realtime_commands() { return kBindings; }

}  // namespace pelso::desktop::commands
