#include "support/tcp.hpp"

#include "pelso/support/log.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace pelso::tcp {

asio::awaitable<std::error_code> connect(asio::ip::tcp::socket& socket, std::vector<asio::ip::tcp::endpoint> endpoints) {
    auto [ec, endpoint] =
        co_await asio::async_connect(socket, endpoints, asio::experimental::as_tuple(asio::use_awaitable));
    (void)endpoint;
    if (ec) co_return ec;
    std::error_code option_ec;
    socket.set_option(asio::ip::tcp::no_delay(true), option_ec);
    // Without it the connection still works, only slower.
    if (option_ec) spdlog::debug("TCP_NODELAY could not be set: {}", option_ec.message());
    co_return std::error_code{};
}

void acknowledge_at_once(asio::ip::tcp::socket::native_handle_type socket) noexcept {
    int on = 1;
    // A failure (a socket already closed) shows on the read that follows.
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace pelso::tcp
