#pragma once

// The page operations of the updater ("plugin:updater|check", "|download", "|install"), of the
// resource table that holds the update a check found ("plugin:resources|close"), and of the OS
// information the usage report carries ("plugin:os|version", "|arch", "|os_type").

#include "shell/shell.hpp"
#include "updater/updater.hpp"

namespace pelso::desktop {

// The updater's settings: the configuration's endpoint and key, the running version, this system's
// platform and the download folder. Read when an operation starts.
updater::UpdaterSettings current_updater_settings();

// Serves one of the operations above and answers true; false for any other operation.
bool run_updater_operation(Shell& shell, Invocation& invocation);

// The running program's own file, also once an installed update has replaced it on disk.
std::filesystem::path running_executable();

}  // namespace pelso::desktop
