/*
 * Starts a program as a child process with a chosen argument list, environment and standard files,
 * and collects how it ended and what it wrote. The constructor builds argv and envp, opens the
 * output, error and input files, and forks. In the child it points descriptors 0, 1 and 2 at those
 * files before execve, and the parent then closes its own copies. wait() reaps the child, decodes
 * its status and reads both capture files back. The destructor kills and reaps a child that was
 * never waited for, and run_pelso is the one-call form of starting and then waiting.
 */
#include "run_pelso.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pelso::test {

namespace {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Copies each inherited variable whose name is not a key of changes, then appends the changes that
// carry a value. A nullopt entry therefore removes the variable, and a set entry appears exactly
// once with its new value.
std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (!changes.count(name)) env.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

}  // namespace

PelsoProcess::PelsoProcess(const std::vector<std::string>& args, const EnvChanges& env,
                           const std::filesystem::path& scratch, int stdout_fd, const std::string& program,
                           const std::filesystem::path& stdin_path) {
    // The static counter gives each process in this test binary its own capture names (stdout-0,
    // stdout-1 and so on), so live children sharing one scratch directory never write to the same
    // file.
    static std::atomic<int> counter{0};
    int n = counter++;
    out_path_ = scratch / ("stdout-" + std::to_string(n));
    err_path_ = scratch / ("stderr-" + std::to_string(n));

    // Everything the child needs is prepared before fork, so the child only calls exec-safe functions.
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = child_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out = stdout_fd >= 0 ? stdout_fd : open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) throw std::runtime_error("cannot open the child's standard files");

    pid_ = fork();
    if (pid_ == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        signal(SIGPIPE, SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (stdout_fd < 0) close(out);
    close(err);
    close(in);
    if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
}

PelsoProcess::~PelsoProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

Finished PelsoProcess::wait() {
    int raw = 0;
    // Retries while a signal interrupts waitpid, so the status is read only once the child has
    // really ended.
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    Finished f;
    if (WIFEXITED(raw)) f.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) f.signal = WTERMSIG(raw);
    f.out = slurp(out_path_);
    f.err = slurp(err_path_);
    return f;
}

Finished run_pelso(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& scratch) {
    return PelsoProcess(args, env, scratch).wait();
}

}  // namespace pelso::test
