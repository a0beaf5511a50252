#include "support/net.hpp"

#include "pelso/support/error.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace pelso::test {
namespace {

int connect_to(const std::string& host, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // The host must be a numeric IPv4 address; there is no name lookup, so "localhost" gives -1.
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
    // SOCK_CLOEXEC keeps the descriptor out of any program the tests exec.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool port_accepts(const std::string& host, std::uint16_t port) {
    int fd = connect_to(host, port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::optional<std::string> read_greeting(const std::string& host, std::uint16_t port,
                                         std::chrono::milliseconds timeout) {
    int fd = connect_to(host, port);
    if (fd < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    char c;
    while (true) {
        // The remaining time is recomputed before every byte, so the whole line shares one budget;
        // with a 500 ms timeout and 300 ms already spent, poll gets 200 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A poll result of 0 is the timeout, and read returning 0 is EOF, so a server that closes
        // before sending a newline also gives nullopt.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 || read(fd, &c, 1) != 1) {
            close(fd);
            return std::nullopt;
        }
        if (c == '\n') break;
        line += c;
    }
    close(fd);
    // Drops the CR of a CRLF ending; a bare LF ending is returned as is.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::vector<int> sockets_connected_to(std::uint16_t port) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = 0;
        try {
            // Entries whose names are not numbers are skipped.
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // getpeername fails for descriptors that are not connected sockets, so files, pipes and
        // listeners drop out here.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
        int type = 0;
        socklen_t type_length = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM) continue;
        if (ntohs(peer.sin_port) == port && ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK) out.push_back(fd);
    }
    return out;
}

int tcp_option(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(fd, IPPROTO_TCP, option, &value, &length) != 0)
        throw Error(std::string("cannot read a TCP option: ") + std::strerror(errno));
    return value;
}

}  // namespace pelso::test
