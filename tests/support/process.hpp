#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::test {

struct CommandResult {
    int exit_code = -1;  // the exit status, or 128 + the signal number when a signal ended it
    std::string out;
    std::string err;
};

// Runs argv (argv[0] looked up on PATH) with `input` on its stdin and waits for it, collecting both
// outputs. Throws pelso::Error only when the program cannot be started.
CommandResult run_command(const std::vector<std::string>& argv, std::string_view input = {});

// Like run_command, but a non-zero exit throws pelso::Error "command failed: <argv> (exit status N)"
// with the program's stderr beneath it. Returns stdout.
std::string run_checked(const std::vector<std::string>& argv, std::string_view input = {});

// A long-running child (a test server) with stdin from /dev/null and stdout and stderr appended to
// `output_file`, in a process group of its own that stop() signals as a whole. It gets SIGTERM when the
// thread that started it ends, so a crashed or killed test leaves no server behind: create it from the
// test's own thread, not from a short-lived helper thread.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output_file);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // False once the child has ended (it is reaped then, and exit_code() tells how it ended).
    bool running();
    std::optional<int> exit_code() const { return exit_code_; }
    // SIGTERM to its group, then SIGKILL when it has not ended within `grace`. Safe to call more than once.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    void signal_group(int signal);

    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

}  // namespace pelso::test
