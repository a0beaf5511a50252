/*
 * Binds window-related commands: setting the tray's two labels, opening a URL externally, and
 * turning a drop receipt into the dropped files' JSON.
 */
#include "commands/families.hpp"

#include "shell/shell_operations.hpp"
#include "shell/tray.hpp"

namespace pelso::desktop::commands {

namespace {

json::Json configure_tray(Shell& shell, const CommandArgs& args, const std::string&) {
    // Both labels are read before the tray is touched, so a missing label leaves the tray
    // unchanged.
    auto open = args.required<std::string>("openLabel");
    auto quit = args.required<std::string>("quitLabel");
    shell.tray().configure(open, quit);
    return nullptr;
}

json::Json open_external_url_command(Shell&, const CommandArgs& args, const std::string&) {
    open_external_url(args.required<std::string>("url"));
    return nullptr;
}

json::Json read_dropped_files(Shell& shell, const CommandArgs& args, const std::string& window) {
    auto receipt = args.required<std::string>("receipt");
    // The receipt is consumed against this window's label; the files are then materialized and
    // each one converted with to_json.
    auto files = shell.receipts()->consume(receipt, window);
    json::Json out = json::Json::array();
    for (const auto& a : materialize_dropped_files(std::move(files))) {
        json::Json j;
        to_json(j, a);
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace

std::span<const Binding> window_commands() {
    static const Binding bindings[] = {
        {"configure_tray", configure_tray},
        {"open_external_url", open_external_url_command},
        {"read_dropped_files", read_dropped_files},
    };
    return bindings;
}

}  // namespace pelso::desktop::commands
