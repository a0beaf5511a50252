#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelso::desktop {

// The desktop entries that make Pelso a desktop application: the launcher entry installed with the
// program (a mail handler: clicked mailto: links arrive as its URL argument) and the launch-at-login
// entry written into the XDG autostart folder. Both start the same program file, written the same way.

// One argument of an Exec line: quoted as the desktop-entry format requires when it holds a reserved
// character, its "%" doubled so that it is not read as a field code.
std::string desktop_exec_argument(std::string_view argument);
// A value as a key file stores it (backslashes, line breaks, tabs and a leading space escaped).
std::string desktop_entry_value(std::string_view value);

// The launcher entry of the program at `executable` ("Exec=<program> %u").
std::string application_desktop_entry(const std::filesystem::path& executable);
// The launch-at-login entry ("Exec=<program> --background").
std::string autostart_desktop_entry(const std::filesystem::path& executable);

// The program file from the text of /proc/self/exe: an update that renamed a new file over the running
// one leaves " (deleted)" after the path, which names the new file once that is cut off.
std::filesystem::path executable_from_proc_link(std::string link);

// The window class every window carries (StartupWMClass of the launcher entry) and the icon's name.
inline constexpr std::string_view kWindowClass = "Pelso";
inline constexpr std::string_view kIconName = "dev.pelso.mail";

}  // namespace pelso::desktop
