/*
 * Finds, inspects, creates and removes the terminal command link. terminal_link_path and
 * bundled_cli_path supply the link and source paths that the other functions take;
 * terminal_command_status_for compares the link's stored target with the source without resolving
 * either, and remove_terminal_link relies on that check before unlinking. Failures are thrown as
 * Error with user-facing text and a kind: not_found, io or conflict.
 */
#include "shell/terminal_link.hpp"

#include "pelso/support/error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pelso::desktop {

namespace fs = std::filesystem;

namespace {

// The components that name something: "a/b/" and "a/./b" are the same target; nothing is resolved,
// so a relative target stays different from an absolute one.
std::vector<std::string> components(const fs::path& p) {
    // Path iteration yields "" for a trailing separator and "." for a current-directory step; both
    // are skipped, so "/opt/p/pelso/" and "/opt/./p/pelso" both give {"/", "opt", "p", "pelso"},
    // while ".." stays a component.
    std::vector<std::string> out;
    for (const auto& part : p) {
        const auto s = part.string();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

}  // namespace

// The return after the switch covers a value outside the three enumerators and reports it as
// conflict.
std::string_view wire_text(TerminalCommandStatus status) {
    switch (status) {
        case TerminalCommandStatus::available: return "available";
        case TerminalCommandStatus::not_set_up: return "notSetUp";
        case TerminalCommandStatus::conflict: return "conflict";
    }
    return "conflict";
}

std::string_view terminal_menu_label(TerminalCommandStatus status) {
    return status == TerminalCommandStatus::available ? "Remove Pelso Terminal Command…" : "Use Pelso from Terminal…";
}

// A non-empty $HOME wins, else the password entry of the real user id; only when both give nothing
// is not_found thrown. HOME=/home/u gives /home/u/.local/bin/pelso.
fs::path terminal_link_path() {
    const char* home = std::getenv("HOME");
    std::string dir = home && *home ? home : "";
    if (dir.empty())
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) dir = pw->pw_dir;
    if (dir.empty()) throw Error("Pelso could not find your home folder.", ErrorKind::not_found);
    return fs::path(dir) / ".local" / "bin" / "pelso";
}

// Reading /proc/self/exe as a link gives the running executable's path. A failed is_regular_file
// check returns false through ec, so any failure there reads as a missing command.
fs::path bundled_cli_path() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error(ec.message(), ErrorKind::io);
    if (!exe.has_parent_path()) throw Error("Pelso could not locate its application directory.", ErrorKind::not_found);
    const fs::path candidate = exe.parent_path() / "pelso";
    if (!fs::is_regular_file(candidate, ec))
        throw Error("The Pelso terminal command is missing from this app installation.", ErrorKind::not_found);
    return candidate;
}

// lstat inspects the link itself, not what it points at. ENOENT means not set up; any other lstat
// failure, a non-link, an unreadable link or a different target means conflict.
TerminalCommandStatus terminal_command_status_for(const fs::path& source, const fs::path& link) {
    struct stat st{};
    if (::lstat(link.c_str(), &st) != 0)
        return errno == ENOENT ? TerminalCommandStatus::not_set_up : TerminalCommandStatus::conflict;
    if (!S_ISLNK(st.st_mode)) return TerminalCommandStatus::conflict;
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return TerminalCommandStatus::conflict;
    return components(target) == components(source) && target.is_absolute() == source.is_absolute()
               ? TerminalCommandStatus::available
               : TerminalCommandStatus::conflict;
}

// The link stores `source` exactly as passed, the same form the status check compares against.
// Directory creation comes first, and any symlink failure other than EEXIST is reported as io.
void install_terminal_link(const fs::path& source, const fs::path& link) {
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    if (ec) throw Error("Pelso could not create " + link.parent_path().string() + ": " + ec.message(), ErrorKind::io);
    // symlink() never replaces anything, a dangling link included: a concurrent change cannot be undone.
    if (::symlink(source.c_str(), link.c_str()) != 0) {
        if (errno == EEXIST)
            throw Error("Another item already exists at " + link.string() + ". It was left unchanged.",
                        ErrorKind::conflict);
        throw Error("Pelso could not create the terminal command: " + std::string(std::strerror(errno)), ErrorKind::io);
    }
}

// Only a link that still points at `source` is removed; ENOENT after the check means it vanished
// meanwhile and counts as done.
void remove_terminal_link(const fs::path& source, const fs::path& link) {
    if (terminal_command_status_for(source, link) != TerminalCommandStatus::available)
        throw Error(link.string() + " does not belong to this copy of Pelso and was left unchanged.",
                    ErrorKind::conflict);
    if (::unlink(link.c_str()) != 0 && errno != ENOENT)
        throw Error("Pelso could not remove the terminal command: " + std::string(std::strerror(errno)), ErrorKind::io);
}

}  // namespace pelso::desktop
