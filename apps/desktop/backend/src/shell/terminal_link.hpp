#pragma once

// The terminal command link: a symbolic link on the user's PATH to the `pelso` installed beside
// `pelso-desktop`. On Linux it lives in the user's own ~/.local/bin, so no privilege is asked.

#include <filesystem>
#include <string_view>

namespace pelso::desktop {

enum class TerminalCommandStatus { available, not_set_up, conflict };

// "available", "notSetUp", "conflict".
std::string_view wire_text(TerminalCommandStatus status);
// The label of the menu item "terminal-command" for a status.
std::string_view terminal_menu_label(TerminalCommandStatus status);

// ~/.local/bin/pelso, from $HOME (else the password database).
std::filesystem::path terminal_link_path();

// "pelso" beside the running executable; fails when it is missing there.
std::filesystem::path bundled_cli_path();

// The link's state for `source`: available when `link` is a symbolic link whose target, as stored,
// equals `source` component by component; not set up when nothing is there; conflict otherwise.
TerminalCommandStatus terminal_command_status_for(const std::filesystem::path& source,
                                                  const std::filesystem::path& link);

// Creates the link (and its directory) when nothing is at `link`; removes it while it still points at
// `source`. Each checks the state itself and fails with the user-facing text when it is not as
// expected; nothing else on the disk is touched.
void install_terminal_link(const std::filesystem::path& source, const std::filesystem::path& link);
void remove_terminal_link(const std::filesystem::path& source, const std::filesystem::path& link);

}  // namespace pelso::desktop
