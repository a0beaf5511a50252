#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelso::test {

// True when a TCP connection to host:port is accepted (it is closed again at once).
bool port_accepts(const std::string& host, std::uint16_t port);

// Connects to host:port and reads the first line the server sends (without its CRLF); nullopt when
// the connection is refused, or no full line arrives within `timeout`.
std::optional<std::string> read_greeting(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

// The descriptors of this process's TCP sockets connected to 127.0.0.1:port: the client side of the
// connections the code under test opened there.
std::vector<int> sockets_connected_to(std::uint16_t port);

// A TCP option (IPPROTO_TCP level) of a socket as the kernel reports it; throws when it cannot be read.
int tcp_option(int fd, int option);

}  // namespace pelso::test
