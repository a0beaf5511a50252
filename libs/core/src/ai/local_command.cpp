#include "ai/local_command.hpp"

#include "pelso/support/error.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pelso::ai {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

[[noreturn]] void fail_to_start(int error_number) {
    throw Error("failed to start local AI command", {std::strerror(error_number)}, ErrorKind::io);
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int* put() { return &fd_; }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

void open_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail_to_start(errno);
    *p.read.put() = fds[0];
    *p.write.put() = fds[1];
}

// Waits for the child, whatever happens to the caller; true when it exited with code 0.
bool reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads both pipes until both end; 0 on success, else the errno that stopped it.
int drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    char buffer[kReadChunk];
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                fds[i].fd = -1;
                --open_count;
            } else if (errno != EINTR && errno != EAGAIN) {
                return errno;
            }
        }
    }
    return 0;
}

}  // namespace

LocalCommandOutput run_local_command(const std::vector<std::string>& argv) {
    Pipe out_pipe, err_pipe;
    open_pipe(out_pipe);
    open_pipe(err_pipe);

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions)) fail_to_start(rc);
    struct ActionsGuard {
        posix_spawn_file_actions_t* a;
        ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
    } guard{&actions};
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    if (int rc = posix_spawn_file_actions_adddup2(&actions, out_pipe.write.get(), STDOUT_FILENO)) fail_to_start(rc);
    if (int rc = posix_spawn_file_actions_adddup2(&actions, err_pipe.write.get(), STDERR_FILENO)) fail_to_start(rc);

    // The program starts with the signal state of a fresh process: the tool ignores SIGPIPE for itself,
    // and the calling thread may block signals.
    posix_spawnattr_t attributes;
    if (int rc = posix_spawnattr_init(&attributes)) fail_to_start(rc);
    struct AttributesGuard {
        posix_spawnattr_t* a;
        ~AttributesGuard() { posix_spawnattr_destroy(a); }
    } attributes_guard{&attributes};
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    if (int rc = posix_spawnattr_setsigdefault(&attributes, &defaults)) fail_to_start(rc);
    if (int rc = posix_spawnattr_setsigmask(&attributes, &empty)) fail_to_start(rc);
    if (int rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK))
        fail_to_start(rc);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    if (int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ)) fail_to_start(rc);
    out_pipe.write.reset();
    err_pipe.write.reset();

    LocalCommandOutput result;
    int read_error = drain(out_pipe.read.get(), err_pipe.read.get(), result.out, result.err);
    // Closing our ends first lets a program still writing fail instead of blocking; it is not killed.
    out_pipe.read.reset();
    err_pipe.read.reset();
    result.success = reap(pid);
    if (read_error) fail_to_start(read_error);
    return result;
}

}  // namespace pelso::ai
