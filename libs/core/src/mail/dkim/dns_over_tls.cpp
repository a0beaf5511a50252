// DNS over TLS for the DKIM verifier's key lookups, plugged into OpenDKIM's DNS callbacks: each query is
// one exchange on a connection of its own (RFC 7858: the message with a two-byte length in front), run to
// its end when OpenDKIM starts it. Every socket operation is bounded by the verifier's query time limit.

#include "mail/dkim/dns_over_tls.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/random.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

namespace pelso::mail::dns_over_tls {

namespace {

constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kDnsHeaderBytes = 12;

void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

// Both directions of the socket give up after `limit`, the connect included.
void bound_socket(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string build_query(std::uint16_t id, std::string_view name, std::uint16_t type) {
    std::string out;
    put16(out, id);
    put16(out, 0x0100);  // a standard query, recursion desired
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) throw Error("DNS query name is invalid", ErrorKind::invalid_input);
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = name.find('.', start);
        std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63) throw Error("DNS query name is invalid", ErrorKind::invalid_input);
        out.push_back(static_cast<char>(label.size()));
        out.append(label);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    out.push_back('\0');
    put16(out, type);
    put16(out, kClassIn);
    return out;
}

std::string exchange(const Server& server, const std::string& query, std::chrono::milliseconds limit) {
    asio::io_context io;
    asio::ssl::context context = tls::make_client_context(server.tls);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
    tls::set_server_name(stream.native_handle(), server.server_name);

    std::error_code ec;
    asio::ip::address address = asio::ip::make_address(server.address, ec);
    if (ec) throw Error("DNS-over-TLS server address is invalid", ErrorKind::invalid_input);
    auto& socket = stream.next_layer();
    socket.open(address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6());
    bound_socket(socket, limit);
    socket.connect(asio::ip::tcp::endpoint(address, server.port), ec);
    if (ec) throw Error(ec.message(), ErrorKind::io).with_context("could not connect to the DNS-over-TLS server");
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec)
        throw Error(tls::describe_handshake_failure(stream.native_handle(), ec), ErrorKind::io)
            .with_context("DNS-over-TLS handshake failed");

    std::string framed;
    put16(framed, static_cast<std::uint16_t>(query.size()));
    framed += query;
    asio::write(stream, asio::buffer(framed), ec);
    if (ec) throw Error(ec.message(), ErrorKind::io).with_context("DNS-over-TLS query failed");
    unsigned char length[2];
    asio::read(stream, asio::buffer(length), ec);
    if (ec) throw Error(ec.message(), ErrorKind::io).with_context("DNS-over-TLS reply failed");
    std::string reply(static_cast<std::size_t>(length[0]) << 8 | length[1], '\0');
    asio::read(stream, asio::buffer(reply), ec);
    if (ec) throw Error(ec.message(), ErrorKind::io).with_context("DNS-over-TLS reply failed");
    // A reply to another question is no answer to this one.
    if (reply.size() < kDnsHeaderBytes || reply.compare(0, 2, query, 0, 2) != 0)
        throw Error("DNS-over-TLS reply does not answer the query", ErrorKind::protocol);
    return reply;
}

std::uint16_t random_query_id() {
    std::uint8_t bytes[2];
    fill_random(bytes, sizeof bytes);
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

}  // namespace pelso::mail::dns_over_tls
