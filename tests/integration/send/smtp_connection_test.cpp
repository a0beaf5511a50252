// The TCP side of the SMTP client's connections, read back from the kernel on sessions with the real SMTP
// peer: commands and a message's end marker leave without Nagle's wait, and the replies are acknowledged
// as they arrive, as on IMAP connections.

#include "pelso/mail/smtp/client.hpp"
#include "support/async_run.hpp"
#include "support/loopback_server.hpp"
#include "support/net.hpp"
#include "support/smtp_sink.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace pelso::test {
namespace {

struct Readings {
    Readings() = default;
    int no_delay = -1;
    int quick_ack = -1;
};

// Connects (EHLO, and STARTTLS with its second EHLO where the port asks for it) and reads the options of
// the session's socket, whose last exchange was a reply read.
asio::awaitable<Readings> read_back(smtp::SmtpServer server) {
    const std::uint16_t port = server.port;
    auto client = co_await smtp::SmtpClient::connect(std::move(server), "client.example");
    auto sockets = sockets_connected_to(port);
    if (sockets.size() != 1) throw Error("expected one connection to the SMTP peer, found " + std::to_string(sockets.size()));
    Readings out;
    out.no_delay = tcp_option(sockets.front(), TCP_NODELAY);
    out.quick_ack = tcp_option(sockets.front(), TCP_QUICKACK);
    co_await client.quit();
    co_return out;
}

TEST(SmtpConnection, SendsWithoutDelayAndAcknowledgesAtOnceOverBothTransports) {
    SmtpSink sink;
    for (auto security : {Security::Tls, Security::StartTls}) {
        SCOPED_TRACE(security == Security::Tls ? "implicit TLS" : "STARTTLS");
        smtp::SmtpServer server;
        server.host = sink.host();
        server.port = security == Security::Tls ? sink.smtps_port() : sink.starttls_port();
        server.security = security;
        server.tls.trust_anchors_pem = read_file(test_certificates().ca_cert);
        Readings r = run(read_back(server));
        EXPECT_EQ(r.no_delay, 1);
        EXPECT_EQ(r.quick_ack, 1);
    }
}

}  // namespace
}  // namespace pelso::test
