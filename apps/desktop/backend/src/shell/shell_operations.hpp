#pragma once

#include "shell/shell.hpp"

#include <string>

namespace pelso::desktop {

// Carries out a granted "plugin:<plug-in>|<command>" invocation of a page.
void run_shell_operation(Shell& shell, Invocation invocation);

// Hands a URL to the desktop's default handler (xdg-open) without waiting for it.
void open_with_system(const std::string& url);
// The command: only web and mail links, handed over exactly as received.
void open_external_url(const std::string& url);

// Launch at login: the XDG autostart entry of the application.
std::filesystem::path autostart_entry_path();
// Starts the program (no arguments) without waiting for it; throws the system's text when it cannot start.
void start_program(const std::filesystem::path& program);

}  // namespace pelso::desktop
