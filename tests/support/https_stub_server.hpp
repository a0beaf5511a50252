#pragma once

// A scripted HTTP(S) server on 127.0.0.1 for tests of HTTP clients: it serves one connection at a
// time, answers each request with the next queued reply, and records what it was sent. Its TLS
// certificate comes from a CA made in memory when the server starts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelso::test {

struct StubReply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Wait this long before answering.
    std::chrono::milliseconds delay{0};
    // Never answer; hold the connection until the client gives up or the server stops.
    bool stall = false;
    // Send the head and this many bytes of the body, then hold the connection like `stall`.
    std::optional<std::size_t> stall_after_body_bytes{};
    // Send the body in pieces of this many bytes with `trickle_pause` between them (0: all at once).
    std::size_t trickle_bytes = 0;
    std::chrono::milliseconds trickle_pause{0};

    static StubReply json(int status, std::string reason, std::string body);
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

class HttpsStubServer {
public:
    enum class Mode { Tls, Plain };
    explicit HttpsStubServer(Mode mode = Mode::Tls);
    ~HttpsStubServer();
    HttpsStubServer(const HttpsStubServer&) = delete;
    HttpsStubServer& operator=(const HttpsStubServer&) = delete;

    void push_reply(StubReply reply);
    // "https://127.0.0.1:PORT" + path (or http:// in plain mode).
    std::string url(const std::string& path = "/token") const;
    // The PEM of the CA that signed the server's certificate.
    const std::string& ca_pem() const { return ca_pem_; }
    std::vector<RecordedRequest> requests() const;
    // Connections accepted so far, whether or not a request followed.
    int connections() const { return connections_.load(); }

private:
    void serve();
    void handle(int fd);

    Mode mode_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::string ca_pem_;
    void* ssl_ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::deque<StubReply> replies_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

}  // namespace pelso::test
