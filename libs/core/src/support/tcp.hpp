#pragma once

// The TCP side of the mail clients' connections (IMAP, SMTP): one command, then its reply, at a time.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <system_error>
#include <type_traits>
#include <vector>

namespace pelso::tcp {

// Connects `socket` to the first of `endpoints` that accepts and sets the connection up for commands and
// replies (TCP_NODELAY: a short write that follows data the server has not acknowledged yet, such as a
// literal's closing CR LF or a message's end marker, leaves at once instead of waiting for that
// acknowledgement, which the server may hold back 40 ms). The error of the last attempt, or none.
asio::awaitable<std::error_code> connect(asio::ip::tcp::socket& socket, std::vector<asio::ip::tcp::endpoint> endpoints);

// Until we next write, our acknowledgements of what the server sends leave as it arrives. Linux holds them
// back (40 ms at least) on a connection that answers each reply with a request; a server that writes a reply
// in pieces without TCP_NODELAY (Courier's and Cyrus's TLS layers) then holds the rest of the reply until
// the first piece is acknowledged, and every reply longer than one piece took 40 ms. Linux leaves this mode
// again on its own, so it is set before each read.
void acknowledge_at_once(asio::ip::tcp::socket::native_handle_type socket) noexcept;

// The same for the TCP socket at the bottom of a stream (the TLS stream, or the plain socket before
// STARTTLS); a stream without one (the tests' in-memory streams) has nothing to set.
template <class Stream>
void acknowledge_at_once_below(Stream& stream) noexcept {
    if constexpr (requires { stream.lowest_layer().native_handle(); }) {
        using Lowest = std::remove_cvref_t<decltype(stream.lowest_layer())>;
        if constexpr (std::is_same_v<typename Lowest::protocol_type, asio::ip::tcp>)
            acknowledge_at_once(stream.lowest_layer().native_handle());
    }
}

}  // namespace pelso::tcp
