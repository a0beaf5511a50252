#include "support/free_port.hpp"

#include "pelso/support/error.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>

namespace pelso::test {
namespace {

// Candidates are drawn from [lowest_port, ephemeral start); this many draws before giving up.
constexpr std::uint16_t lowest_port = 20000;
constexpr std::uint16_t fallback_ephemeral_start = 32768;
constexpr int max_attempts = 500;

// The kernel's first local port is used only above 21000, keeping at least 1000 candidates; "32768
// 60999" gives candidates 20000 to 32767, while an unreadable file or a lower value falls back to
// 32768.
std::uint16_t ephemeral_start() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0, high = 0;
    if (in >> low >> high && low > lowest_port + 1000u && low <= 65535u) return static_cast<std::uint16_t>(low);
    return fallback_ephemeral_start;
}

std::filesystem::path lock_dir() {
    // The user id in the name gives each user their own folder; an existing folder is fine.
    auto dir = std::filesystem::temp_directory_path() / ("pelso-test-ports-" + std::to_string(getuid()));
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw Error("cannot create the port lock folder " + dir.string() + ": " + strerror(errno));
    return dir;
}

// Binds the way the servers do (SO_REUSEADDR, so a port left in TIME_WAIT still counts as free).
bool can_listen(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is closed at once, so the port is only tested, not held; the lock file is what
    // keeps other users of this scheme away.
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
    close(fd);
    return ok;
}

}  // namespace

ReservedPort::ReservedPort() {
    // Created once per process, by the first ReservedPort.
    static const auto dir = lock_dir();
    const std::uint16_t high = ephemeral_start();
    std::random_device seed;
    std::mt19937 rng(seed());
    std::uniform_int_distribution<int> pick(lowest_port, high - 1);
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(rng));
        const auto path = dir / (std::to_string(port) + ".lock");
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) throw Error("cannot open the port lock " + path.string() + ": " + strerror(errno));
        // LOCK_NB skips a port whose file is locked through another open, in this or another
        // process, instead of waiting for it.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !can_listen(port)) {
            close(fd);
            continue;
        }
        port_ = port;
        lock_fd_ = fd;
        return;
    }
    throw Error("no free TCP port found on 127.0.0.1");
}

ReservedPort::~ReservedPort() {
    // The lock file stays: unlinking it would let two processes lock different files for one port.
    if (lock_fd_ >= 0) close(lock_fd_);
}

ReservedPort::ReservedPort(ReservedPort&& other) noexcept
    : port_(std::exchange(other.port_, 0)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

ReservedPort& ReservedPort::operator=(ReservedPort&& other) noexcept {
    if (this != &other) {
        // Releases its own lock before taking the other's.
        if (lock_fd_ >= 0) close(lock_fd_);
        port_ = std::exchange(other.port_, 0);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
    }
    return *this;
}

}  // namespace pelso::test
