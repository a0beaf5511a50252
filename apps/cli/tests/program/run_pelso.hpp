#pragma once

// Runs the built `pelso` as a child process with a chosen environment, capturing its output.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pelso::test {

struct Finished {
    int status = -1;        // exit status, or -1 when the process ended by a signal
    int signal = 0;         // the signal that ended it, if any
    std::string out;
    std::string err;
};

// Changes to the test's own environment: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class PelsoProcess {
public:
    // Starts `pelso args...` with standard output and error going to files under `scratch`.
    // `stdout_fd`, when given, replaces the standard output file; `program` replaces the built `pelso`
    // (the end-to-end tests run its test build, which trusts their test CA); standard input reads
    // `stdin_path`.
    PelsoProcess(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& scratch,
                 int stdout_fd = -1, const std::string& program = PELSO_CLI_PATH,
                 const std::filesystem::path& stdin_path = "/dev/null");
    PelsoProcess(PelsoProcess&& other) noexcept
        : pid_(other.pid_), out_path_(std::move(other.out_path_)), err_path_(std::move(other.err_path_)) {
        other.pid_ = -1;
    }
    PelsoProcess& operator=(PelsoProcess&&) = delete;
    ~PelsoProcess();

    Finished wait();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
};

Finished run_pelso(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& scratch);

}  // namespace pelso::test
