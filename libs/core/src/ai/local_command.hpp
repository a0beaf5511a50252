#pragma once

#include <string>
#include <vector>

namespace pelso::ai {

struct LocalCommandOutput {
    bool success = false;  // exited with code 0
    std::string out;
    std::string err;
};

// Starts `argv[0]` (a name without "/" is looked up on PATH) with `argv`, without a shell, inheriting the
// working directory, the environment and standard input; reads standard output and standard error
// concurrently until both end, then waits for the exit. No time limit. Throws Error "failed to start
// local AI command" with the system's error beneath it when the program cannot be started or its
// output cannot be read.
LocalCommandOutput run_local_command(const std::vector<std::string>& argv);

}  // namespace pelso::ai
