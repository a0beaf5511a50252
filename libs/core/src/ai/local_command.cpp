#include "ai/local_command.hpp"

#include "pelso/support/error.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <spawn.h>
#include <sys/syscall.h>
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

// How often the exit is looked for where the kernel cannot signal it through a descriptor.
constexpr auto kExitPollInterval = std::chrono::milliseconds(50);

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// The running program: its process group is ended and the program reaped whenever the caller gives up.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {
        // Readable once the program has exited; without it the exit is polled for.
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) {
            // The group keeps its id while its leader is unreaped, so this reaches every member.
            ::kill(-pid_, SIGKILL);
            wait(0);
        }
        if (pidfd_ >= 0) ::close(pidfd_);
    }
    int pidfd() const { return pidfd_; }
    bool reaped() const { return reaped_; }
    bool success() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
    // True once the program has exited and is reaped.
    bool poll_exit() { return reaped_ || wait(WNOHANG); }
    // Blocks until the program has exited.
    void wait_exit() {
        if (!reaped_) wait(0);
    }

private:
    bool wait(int flags) {
        for (;;) {
            pid_t r = ::waitpid(pid_, &status_, flags);
            if (r == pid_) {
                reaped_ = true;
                return true;
            }
            if (r == 0) return false;
            if (errno != EINTR) {
                // Not ours to wait for any more: count it as an unsuccessful exit.
                reaped_ = true;
                status_ = -1;
                return true;
            }
        }
    }

    pid_t pid_;
    int pidfd_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

struct Stream {
    int fd;
    std::string* sink;
    bool open = true;
};

// Reads what the descriptor holds now; false at end of file. Throws the budget failure past the limit.
bool read_available(Stream& s, std::size_t limit, const char* what) {
    char buffer[kReadChunk];
    for (;;) {
        ssize_t n = ::read(s.fd, buffer, sizeof buffer);
        if (n > 0) {
            if (s.sink->size() + static_cast<std::size_t>(n) > limit)
                throw Error(std::string("the local AI command wrote more than ") + size_text(limit) + " to its " + what,
                            ErrorKind::budget);
            s.sink->append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        fail_to_start(errno);
    }
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail_to_start(errno);
}

}  // namespace

LocalCommandOutput run_local_command(const std::vector<std::string>& argv, const LocalCommandLimits& limits) {
    // An argument ends at its first NUL: the program would get a cut prompt without anyone knowing.
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos)
            throw Error("an argument of the local AI command contains a NUL character", ErrorKind::invalid_input);
    const auto deadline = std::chrono::steady_clock::now() + limits.total;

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
    // Descriptors other threads opened without close-on-exec (sockets, the database) stay with us.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1)) fail_to_start(rc);

    // The program starts with the signal state of a fresh process: the tool ignores SIGPIPE for itself,
    // and the calling thread may block signals. Its own process group lets a limit end its children too.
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
    if (int rc = posix_spawnattr_setpgroup(&attributes, 0)) fail_to_start(rc);
    if (int rc = posix_spawnattr_setflags(&attributes,
                                          POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP))
        fail_to_start(rc);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    if (int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ)) fail_to_start(rc);
    Child child(pid);
    out_pipe.write.reset();
    err_pipe.write.reset();
    set_nonblocking(out_pipe.read.get());
    set_nonblocking(err_pipe.read.get());

    LocalCommandOutput result;
    Stream streams[2] = {{out_pipe.read.get(), &result.out}, {err_pipe.read.get(), &result.err}};
    const char* names[2] = {"standard output", "standard error"};
    for (;;) {
        if (child.poll_exit()) {
            // What the program wrote is in the pipes now; a child of it holding them open is not waited for.
            for (int i = 0; i < 2; ++i)
                if (streams[i].open) streams[i].open = read_available(streams[i], limits.max_output_bytes, names[i]);
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            throw Error("the local AI command did not finish within " + duration_text(limits.total), ErrorKind::timeout);
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (child.pidfd() < 0) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(kExitPollInterval));
        pollfd fds[3];
        nfds_t count = 0;
        int index[3];
        for (int i = 0; i < 2; ++i)
            if (streams[i].open) {
                index[count] = i;
                fds[count++] = {streams[i].fd, POLLIN, 0};
            }
        if (child.pidfd() >= 0) {
            index[count] = -1;
            fds[count++] = {child.pidfd(), POLLIN, 0};
        }
        if (count == 0) {
            // Both outputs closed, the exit cannot be watched: look again shortly.
            ::poll(nullptr, 0, static_cast<int>(wait.count()));
            continue;
        }
        if (::poll(fds, count, static_cast<int>(wait.count())) < 0) {
            if (errno == EINTR) continue;
            fail_to_start(errno);
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (index[k] < 0 || fds[k].revents == 0) continue;
            auto& s = streams[index[k]];
            s.open = read_available(s, limits.max_output_bytes, names[index[k]]);
        }
    }
    child.wait_exit();
    result.success = child.success();
    return result;
}

}  // namespace pelso::ai
