#pragma once

// A tiny implicit-TLS SMTP server on 127.0.0.1 for faults the real sink will not show on demand: a server
// that never greets, one that goes silent or hangs up after the message data, a refusal of the data, and
// chosen EHLO extensions. Each connection runs on its own thread with blocking I/O.

#include "support/loopback_server.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pelso::test {

struct FakeSmtpBehaviour {
    enum class AfterData {
        Reply,       // answer the data with `data_reply`
        Silence,     // read the data, then say nothing until the client goes
        HangUp,      // read the data, then close the connection
    };
    bool greet = true;  // false: accept and say nothing at all
    // EHLO keywords after the greeting line.
    std::vector<std::string> extensions{"AUTH PLAIN LOGIN XOAUTH2", "8BITMIME", "SMTPUTF8"};
    AfterData after_data = AfterData::Reply;
    std::string data_reply = "250 2.0.0 Ok: queued as FAKE1";
    // Refuse AUTH with a 535 that quotes the client's last line, as some servers do.
    bool auth_refused_with_echo = false;
    // Waited before every reply, the greeting included.
    std::chrono::milliseconds reply_delay{0};
};

class FakeSmtpServer {
public:
    explicit FakeSmtpServer(FakeSmtpBehaviour behaviour = {});
    ~FakeSmtpServer();
    FakeSmtpServer(const FakeSmtpServer&) = delete;
    FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

    std::uint16_t port() const { return loop_.port(); }
    const std::string& ca_pem() const { return loop_.ca_pem(); }
    // Command lines received over all connections (without line ends); the data is not listed.
    std::vector<std::string> commands() const;
    // The message data of the last DATA, dot-stuffing kept.
    std::string last_data() const;

private:
    void serve(asio::ip::tcp::socket& socket);

    FakeSmtpBehaviour behaviour_;
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::string last_data_;
    // Last: it stops (joining the sessions) before the members they use go.
    LoopbackServer loop_;
};

}  // namespace pelso::test
