#pragma once

// The frame of the scripted fake servers: a listener on 127.0.0.1 (a free port) with the test CA's TLS
// server context, accepting on a thread of its own and running each connection on a thread of its own with
// blocking I/O. Stopping ends every connection and joins all threads.

#include "support/test_ca.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelso::test {

// The whole file; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

class LoopbackServer {
public:
    // Runs one connection; the socket stays owned by the server (do not move it away).
    using Handler = std::function<void(asio::ip::tcp::socket& socket)>;

    explicit LoopbackServer(ServerCertificate certificate = ServerCertificate::Localhost);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Starts accepting; call once, after everything the handler uses is ready.
    void start(Handler handler);
    // Ends every connection and joins the threads; the owner calls it before its own members go.
    void stop();

    std::uint16_t port() const { return port_; }
    asio::ssl::context& tls_context() { return tls_context_; }
    // The test authority's certificate, PEM.
    const std::string& ca_pem() const { return ca_pem_; }
    std::size_t connections() const { return connections_.load(); }

private:
    void accept_loop();

    std::string ca_pem_;
    asio::io_context io_;
    asio::ssl::context tls_context_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    Handler handler_;
    std::mutex mutex_;
    std::atomic<std::size_t> connections_{0};
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    std::thread acceptor_thread_;
    std::vector<std::thread> session_threads_;
    std::vector<int> session_fds_;
};

}  // namespace pelso::test
