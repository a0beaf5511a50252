#pragma once

// The pieces of a DNS-over-TLS lookup the DKIM verifier uses when the system's resolver configuration
// cannot be read.

#include "pelso/mail/dkim.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelso::mail::dns_over_tls {

using Server = DnsOverTlsServer;

// A DNS query message: one question for `name` of `type` in class IN, recursion desired.
std::string build_query(std::uint16_t id, std::string_view name, std::uint16_t type);

// Sends `query` to `server` on a new TLS connection and returns the reply message, which answers the
// query's id. Each connect, read and write gives up after `limit`. Throws Error.
std::string exchange(const Server& server, const std::string& query, std::chrono::milliseconds limit);

std::uint16_t random_query_id();

}  // namespace pelso::mail::dns_over_tls
