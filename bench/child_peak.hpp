#pragma once

// Runs a program as a child process and reports its exit status and its peak resident set (the kernel's
// maximum RSS of the child, as /usr/bin/time -v prints it), for the benchmarks that measure the command-line
// tool's memory as a whole process.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace pelso::bench {

struct ChildRun {
    int exit_code = -1;
    double peak_mib = 0;
};

// `env`: NAME=VALUE entries added to (or replacing those of) this process's environment. The child's
// standard output goes to `stdout_path` (its standard error stays ours).
inline ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                          const std::string& stdout_path = "/dev/null") {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        if (std::FILE* out = std::freopen(stdout_path.c_str(), "w", stdout); !out) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return {};
    ChildRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
    return run;
}

inline double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

inline std::string load_average() {
    double l[3] = {};
    if (::getloadavg(l, 3) != 3) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return text;
}

}  // namespace pelso::bench
