// The TCP side of the IMAP client's connections, read back from the kernel on sessions with a real Dovecot:
// commands leave without Nagle's wait, and while the client waits for a reply it acknowledges what the
// server sends at once. Without the second, Courier and Cyrus held the rest of every reply written in
// pieces for 40 ms (the client's delayed acknowledgement); a first sync of 3,000 messages took 11 s.

#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/service.hpp"
#include "support/async_run.hpp"
#include "support/dovecot_server.hpp"
#include "support/loopback_server.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

using namespace std::chrono_literals;
using namespace pelso;
using namespace pelso::imap;
using pelso::test::DovecotServer;
using pelso::test::run;
using pelso::test::sockets_connected_to;
using pelso::test::tcp_option;

namespace {

// The one socket this process holds to the port: the session's.
int session_socket(std::uint16_t port) {
    auto sockets = sockets_connected_to(port);
    if (sockets.size() != 1) throw Error("expected one connection to port " + std::to_string(port) + ", found " +
                                         std::to_string(sockets.size()));
    return sockets.front();
}

struct Readings {
    Readings() = default;
    int no_delay = -1;
    int quick_ack_after_commands = -1;
    // Polled while the client waits for a reply that the server has not sent.
    bool quick_ack_while_waiting = false;
    std::string waited_reply;
};

// Signs in, reads the socket's options, then writes a command without its line end (the server waits for
// the rest and sends nothing) and reads a line: the kernel's view of the socket is polled while that read
// waits, before the line end goes out and the reply ends the read.
asio::awaitable<Readings> read_back(ImapServer server, ImapConnectOptions options) {
    Readings out;
    const std::uint16_t port = server.port;
    auto client = co_await ImapClient::connect(std::move(server), std::move(options));
    co_await client.authenticate(ImapLogin("test", false), "secret");
    const int fd = session_socket(port);
    out.no_delay = tcp_option(fd, TCP_NODELAY);
    // A few quick exchanges: Linux takes a connection for an interactive one, whose acknowledgements it
    // delays, once it answers replies at once.
    for (int i = 0; i < 3; ++i) co_await client.command("NOOP");
    out.quick_ack_after_commands = tcp_option(fd, TCP_QUICKACK);

    const std::string tag = client.take_tag();
    co_await client.write_raw(tag + " NOOP");
    auto executor = co_await asio::this_coro::executor;
    auto waiting = async::spawn(executor, client.read_line());
    asio::steady_timer timer(executor);
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
        // TCP_QUICKACK reads back 1 while the socket acknowledges at once.
        if (tcp_option(fd, TCP_QUICKACK) == 1 && !waiting.is_finished()) {
            out.quick_ack_while_waiting = true;
            break;
        }
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_await client.write_raw("\r\n");
    out.waited_reply = co_await waiting.join();
    co_await mail::logout_ignoring_outcome(client);
    co_return out;
}

}  // namespace

TEST(ImapConnection, SendsWithoutDelayAndAcknowledgesAtOnceOverBothTransports) {
    DovecotServer dovecot;
    ImapConnectOptions options;
    options.tls.trust_anchors_pem = pelso::test::read_file(dovecot.ca_cert_path());
    for (auto security : {Security::Tls, Security::StartTls}) {
        SCOPED_TRACE(security == Security::Tls ? "implicit TLS" : "STARTTLS");
        ImapServer server(dovecot.host(), security == Security::Tls ? dovecot.imaps_port() : dovecot.imap_port(),
                          security);
        Readings r = run(read_back(server, options));
        EXPECT_EQ(r.no_delay, 1);
        EXPECT_EQ(r.quick_ack_after_commands, 1);
        EXPECT_TRUE(r.quick_ack_while_waiting);
        // The read that waited was the command's own reply, not something else that came first.
        EXPECT_TRUE(r.waited_reply.find(" OK") != std::string::npos) << r.waited_reply;
        EXPECT_TRUE(sockets_connected_to(server.port).empty());
    }
}
