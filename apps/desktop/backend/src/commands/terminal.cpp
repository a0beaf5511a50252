/*
 * Reports, installs and removes the terminal command link from the bundled CLI path to the
 * terminal link path. Install and remove first check the current status, treat the already-done
 * case as success and leave a foreign item in place with a conflict error. They then act and check
 * the status again, failing with an io error unless it reached the expected state. Only after a
 * verified change is the menu label updated, posted to the main thread.
 */
#include "commands/families.hpp"

#include "shell/menu.hpp"
#include "shell/terminal_link.hpp"

#include "pelso/support/error.hpp"

namespace pelso::desktop::commands {

namespace {

// The status is copied into the posted task, so the caller can return before the menu changes.
void relabel_menu(TerminalCommandStatus status) {
    Shell::run_on_main([status] { set_terminal_menu_label(status); });
}

json::Json terminal_command_status(Shell&, const CommandArgs&, const std::string&) {
    // The status is answered as its wire text, converted to an owned string.
    return std::string(wire_text(terminal_command_status_for(bundled_cli_path(), terminal_link_path())));
}

json::Json install_terminal_command(Shell&, const CommandArgs&, const std::string&) {
    const auto source = bundled_cli_path();
    const auto link = terminal_link_path();
    switch (terminal_command_status_for(source, link)) {
        // Already installed: nothing is done and the menu keeps its label.
        case TerminalCommandStatus::available: return nullptr;
        case TerminalCommandStatus::conflict:
            throw Error("Another item already exists at " + link.string() + ". It was left unchanged.",
                        ErrorKind::conflict);
        case TerminalCommandStatus::not_set_up: break;
    }
    install_terminal_link(source, link);
    const auto after = terminal_command_status_for(source, link);
    // A link that still does not check out after install is reported as an io failure, and the
    // menu is not relabelled.
    if (after != TerminalCommandStatus::available)
        throw Error("The terminal command could not be verified after setup.", ErrorKind::io);
    relabel_menu(after);
    return nullptr;
}

json::Json remove_terminal_command(Shell&, const CommandArgs&, const std::string&) {
    const auto source = bundled_cli_path();
    const auto link = terminal_link_path();
    switch (terminal_command_status_for(source, link)) {
        // Nothing is set up, so removal succeeds without touching the file system or the menu.
        case TerminalCommandStatus::not_set_up: return nullptr;
        case TerminalCommandStatus::conflict:
            throw Error(link.string() + " does not belong to this copy of Pelso and was left unchanged.",
                        ErrorKind::conflict);
        case TerminalCommandStatus::available: break;
    }
    remove_terminal_link(source, link);
    const auto after = terminal_command_status_for(source, link);
    // Removal counts only when the re-check finds nothing set up.
    if (after != TerminalCommandStatus::not_set_up)
        throw Error("The terminal command could not be verified after removal.", ErrorKind::io);
    relabel_menu(after);
    return nullptr;
}

}  // namespace

std::span<const Binding> terminal_commands() {
    static const Binding bindings[] = {
        {"terminal_command_status", terminal_command_status},
        {"install_terminal_command", install_terminal_command},
        {"remove_terminal_command", remove_terminal_command},
    };
    return bindings;
}

}  // namespace pelso::desktop::commands
