/*
 * Builds the text of the program's two desktop entries, the launcher and the launch-at-login
 * entry, from a given program path, and recovers that path from the text of the /proc/self/exe
 * link. Each Exec line is made in two steps: the path is quoted as one Exec argument, a fixed
 * argument is appended, and then the whole line is escaped as a key-file value.
 */
#include "shell/desktop_entry.hpp"

namespace pelso::desktop {

namespace {

// Characters that make an Exec argument need quotes (the desktop-entry format's reserved set).
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Inside quotes these take a backslash.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// The order matters: quoting adds backslashes, and the value escaping then doubles them, so they
// read back as single backslashes before the Exec line is split. `arguments` is appended unquoted
// because it is a field code or a fixed flag.
std::string exec_line(const std::filesystem::path& executable, std::string_view arguments) {
    return desktop_entry_value(desktop_exec_argument(executable.string()) + " " + std::string(arguments));
}

}  // namespace

std::string desktop_exec_argument(std::string_view argument) {
    std::string out;
    // An empty argument is quoted as well, so it stays as "" and is not lost. Example: "/opt/My
    // App/pelso" holds a space, so it comes out as "\"/opt/My App/pelso\"".
    const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
    if (quote) out += '"';
    for (char c : argument) {
        if (quote && kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
        out += c;
        // "%" is doubled whether or not the argument is quoted, so "50%" becomes "50%%".
        if (c == '%') out += '%';
    }
    if (quote) out += '"';
    return out;
}

std::string desktop_entry_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c == ' ' && i == 0) out += "\\s";
        else out += c;
    }
    return out;
}

std::string application_desktop_entry(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Pelso\n"
           "GenericName=Mail Client\n"
           "Comment=Read, sort and write e-mail\n"
           "Exec=" + exec_line(executable, "%u") + "\n"
           "Icon=" + std::string(kIconName) + "\n"
           "Terminal=false\n"
           "Categories=Network;Email;\n"
           "MimeType=x-scheme-handler/mailto;\n"
           "Keywords=mail;e-mail;inbox;\n"
           "StartupNotify=true\n"
           "StartupWMClass=" + std::string(kWindowClass) + "\n";
}

std::string autostart_desktop_entry(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Pelso\n"
           "Comment=Starts Pelso in the background at login\n"
           "Exec=" + exec_line(executable, "--background") + "\n"
           "Icon=" + std::string(kIconName) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// Only an exact trailing " (deleted)" is cut; any other link text is returned unchanged as the
// path. `link` is taken by value so it can be shortened in place.
std::filesystem::path executable_from_proc_link(std::string link) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (link.ends_with(kDeleted)) link.resize(link.size() - kDeleted.size());
    return link;
}

}  // namespace pelso::desktop
