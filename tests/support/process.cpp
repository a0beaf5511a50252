#include "support/process.hpp"

#include "pelso/support/error.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>

namespace pelso::test {
namespace {

// How often a stopping child is checked for having ended.
constexpr auto stop_poll_interval = std::chrono::milliseconds(5);

std::string describe(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

[[noreturn]] void throw_errno(const std::string& what) {
    throw Error(what + ": " + strerror(errno));
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

Pipe make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw_errno("cannot create a pipe");
    return {Fd(fds[0]), Fd(fds[1])};
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw_errno("waitpid failed");
    }
    return decode_status(status);
}

struct ChildSetup {
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    bool die_with_parent = false;
    bool own_process_group = false;
};

// Forks and execs argv. Between fork and exec the child only makes async-signal-safe calls, since the
// test process may have other threads. An exec failure comes back through a close-on-exec pipe.
pid_t spawn(const std::vector<std::string>& argv, const ChildSetup& setup) {
    if (argv.empty()) throw Error("cannot run an empty command");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    Pipe exec_status = make_pipe();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw_errno("fork failed");
    if (pid == 0) {
        if (setup.own_process_group) setpgid(0, 0);
        if (setup.die_with_parent) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The parent may have died before prctl took effect.
            if (getppid() != parent) _exit(127);
        }
        // The signal mask is inherited: the caller may be blocking SIGPIPE.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (dup2(setup.stdin_fd, 0) < 0 || dup2(setup.stdout_fd, 1) < 0 || dup2(setup.stderr_fd, 2) < 0) {
            int e = errno;
            [[maybe_unused]] auto n = write(exec_status.write.get(), &e, sizeof e);
            _exit(127);
        }
        execvp(args[0], args.data());
        int e = errno;
        [[maybe_unused]] auto n = write(exec_status.write.get(), &e, sizeof e);
        _exit(127);
    }
    // Also set here, so that the group exists before the caller may signal it.
    if (setup.own_process_group) setpgid(pid, pid);
    exec_status.write.reset();
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(exec_status.read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        wait_for(pid);
        throw Error("cannot run " + argv[0] + ": " + strerror(child_errno));
    }
    return pid;
}

// Keeps SIGPIPE blocked on this thread while a child's stdin is written, so a child that exits early
// makes write() fail with EPIPE instead of killing the test; a SIGPIPE raised meanwhile is consumed.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
    }
    ~SigpipeBlock() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec zero{0, 0};
            sigtimedwait(&pipe_set_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_set_;
    sigset_t old_;
    bool was_pending_ = false;
};

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, std::string_view input) {
    SigpipeBlock sigpipe_block;
    Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
    const pid_t pid = spawn(argv, {in.read.get(), out.write.get(), err.write.get(), false});
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (input.empty()) in.write.reset();
    else fcntl(in.write.get(), F_SETFL, O_NONBLOCK);

    CommandResult result;
    size_t written = 0;
    std::array<char, 65536> buf;
    while (in.write.get() >= 0 || out.read.get() >= 0 || err.read.get() >= 0) {
        std::array<pollfd, 3> fds{{{in.write.get(), POLLOUT, 0}, {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll failed");
        }
        if (fds[0].revents) {
            ssize_t n = write(in.write.get(), input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.write.reset();
        }
        for (auto [idx, fd, sink] : {std::tuple{1, &out.read, &result.out}, std::tuple{2, &err.read, &result.err}}) {
            if (!fds[idx].revents) continue;
            ssize_t n = read(fd->get(), buf.data(), buf.size());
            if (n > 0) sink->append(buf.data(), static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN)) fd->reset();
        }
    }
    result.exit_code = wait_for(pid);
    return result;
}

std::string run_checked(const std::vector<std::string>& argv, std::string_view input) {
    auto result = run_command(argv, input);
    if (result.exit_code != 0) {
        std::string err = result.err;
        while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
        if (err.empty()) err = "no error output";
        throw Error("command failed: " + describe(argv) + " (exit status " + std::to_string(result.exit_code) + ")",
                    {err});
    }
    return std::move(result.out);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output_file) {
    Fd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0) throw_errno("cannot open /dev/null");
    Fd log(open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (log.get() < 0) throw_errno("cannot open " + output_file.string());
    pid_ = spawn(argv, {null_in.get(), log.get(), log.get(), true, true});
}

ChildProcess::~ChildProcess() {
    try {
        stop();
    } catch (...) {
        // A destructor must not throw; the child is reaped by SIGKILL below or was already gone.
    }
}

void ChildProcess::signal_group(int signal) {
    // Falls back to the child alone should it have left its group.
    if (kill(-pid_, signal) != 0) kill(pid_, signal);
}

bool ChildProcess::running() {
    if (exit_code_) return false;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ || r < 0) {
        exit_code_ = r == pid_ ? decode_status(status) : -1;
        return false;
    }
    return true;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!running()) return;
    // The whole group at once: Dovecot's master otherwise waits on its log process for a second.
    signal_group(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) return;
        std::this_thread::sleep_for(stop_poll_interval);
    }
    signal_group(SIGKILL);
    exit_code_ = wait_for(pid_);
}

}  // namespace pelso::test
