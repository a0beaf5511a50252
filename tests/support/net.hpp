#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace pelso::test {

// True when a TCP connection to host:port is accepted (it is closed again at once).
bool port_accepts(const std::string& host, std::uint16_t port);

// Connects to host:port and reads the first line the server sends (without its CRLF); nullopt when
// the connection is refused, or no full line arrives within `timeout`.
std::optional<std::string> read_greeting(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace pelso::test
