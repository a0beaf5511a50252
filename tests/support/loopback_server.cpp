#include "support/loopback_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace pelso::test {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

LoopbackServer::LoopbackServer(ServerCertificate certificate)
    : ca_pem_(read_file(test_certificates().ca_cert)),
      tls_context_(asio::ssl::context::tls_server),
      acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_context_.use_certificate_chain_file(test_certificates().cert(certificate).string());
    tls_context_.use_private_key_file(test_certificates().key(certificate).string(), asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start(Handler handler) {
    handler_ = std::move(handler);
    started_ = true;
    acceptor_thread_ = std::thread([this] { accept_loop(); });
}

void LoopbackServer::stop() {
    // Without started_, joining the never-started acceptor thread would throw; the exchange makes
    // every later call return at once.
    if (!started_ || stopping_.exchange(true)) return;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Shutting down the listening socket makes the blocking accept fail, so accept_loop returns
    // and this join completes.
    acceptor_thread_.join();
    {
        std::lock_guard lk(mutex_);
        // Shutdown instead of close wakes handlers blocked on reads, while each socket object
        // still owns its descriptor.
        for (int fd : session_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined after the lock is released, because each session thread takes mutex_ as it ends.
    for (auto& t : session_threads_) t.join();
}

void LoopbackServer::accept_loop() {
    for (;;) {
        std::error_code ec;
        asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        // A connection accepted while stop() is running is dropped rather than handed to the
        // handler.
        if (ec || stopping_) return;
        ++connections_;
        // Holding the lock until the thread is stored means the new thread's erase waits until fd
        // is in session_fds_, so std::find never returns end.
        std::lock_guard lk(mutex_);
        int fd = socket.native_handle();
        session_fds_.push_back(fd);
        session_threads_.emplace_back([this, fd, s = std::move(socket)]() mutable {
            handler_(s);
            // Forget the descriptor before the socket closes it, so that stopping never reaches a reused one.
            std::lock_guard lk(mutex_);
            session_fds_.erase(std::find(session_fds_.begin(), session_fds_.end(), fd));
        });
    }
}

}  // namespace pelso::test
