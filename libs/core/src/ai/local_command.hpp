#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace pelso::ai {

struct LocalCommandOutput {
    bool success = false;  // exited with code 0
    std::string out;
    std::string err;
};

struct LocalCommandLimits {
    // From the start until the program has exited and its output is read.
    std::chrono::milliseconds total;
    // The most each of standard output and standard error may hold.
    std::size_t max_output_bytes;
};

// Starts `argv[0]` (a name without "/" is looked up on PATH) with `argv`, without a shell, in a process
// group of its own, inheriting the working directory, the environment and standard input and no other
// descriptor; reads standard output and standard error concurrently until the program has exited and
// the pipes hold nothing more of what was written (a child of it that keeps them open is not waited
// for). Throws Error "failed to start local AI command" with the system's error beneath it when the
// program cannot be started or its output cannot be read; an argument holding a NUL is refused before
// anything starts. Reaching a limit ends the whole process group and fails with kind timeout or budget.
LocalCommandOutput run_local_command(const std::vector<std::string>& argv, const LocalCommandLimits& limits);

}  // namespace pelso::ai
