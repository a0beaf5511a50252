// A bare IMAP client that sends a recorded command sequence again, one command at a time: the floor a
// client sending the same commands cannot go below (the server's work, the wire and TLS).
//
// Usage: bench_imap_replay [--trace] HOST PORT CA_FILE CAPTURE [CAPTURE ...]
//
// Each CAPTURE holds what one client connection sent (bench/sync_bench.py records `pelso sync` through a
// relay). For each file it opens a TLS connection (verified against CA_FILE), reads the greeting, and
// sends the recorded lines: after each command it reads the server's answer up to that command's tagged
// completion, skipping the literals by their announced lengths. Nothing else is parsed. A synchronising
// literal in a command is sent after the server's continuation request. Like pelso it sets TCP_NODELAY
// and acknowledges the server's bytes at once (TCP_QUICKACK before every read): Courier and Cyrus hold the
// rest of a reply written in pieces until the first piece is acknowledged. It prints the commands sent,
// the bytes received and the time from connecting to the last completion; --trace prints each command's
// tag, verb and round trip in milliseconds to standard error.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(std::string("cannot read ") + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The announced length when `line` (without its CRLF) ends with a literal's "{N}" or "{N+}".
bool literal_length(std::string_view line, std::size_t& length, bool& synchronising) {
    if (line.empty() || line.back() != '}') return false;
    auto open = line.rfind('{');
    if (open == std::string_view::npos) return false;
    auto digits = line.substr(open + 1, line.size() - open - 2);
    synchronising = true;
    if (!digits.empty() && digits.back() == '+') {
        synchronising = false;
        digits.remove_suffix(1);
    }
    if (digits.empty()) return false;
    length = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
}

class Connection {
public:
    Connection(const char* host, const char* port, SSL_CTX* ctx) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, port, &hints, &found) != 0 || !found) fail("cannot resolve the host");
        fd_ = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
        const bool connected = fd_ >= 0 && connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
        freeaddrinfo(found);
        if (!connected) fail("cannot connect");
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        in6_addr probe{};
        if (inet_pton(AF_INET, host, &probe) != 1 && inet_pton(AF_INET6, host, &probe) != 1)
            SSL_set_tlsext_host_name(ssl_, host);
        SSL_set1_host(ssl_, host);
        if (SSL_connect(ssl_) != 1) fail("TLS handshake failed");
        buffer_.resize(256 * 1024);
    }
    ~Connection() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(std::string_view data) {
        while (!data.empty()) {
            const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
            if (n <= 0) fail("write failed");
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // One response line with its literals skipped: the text before the first literal is kept (enough to
    // see a tag, a continuation request or a status).
    std::string read_line() {
        std::string head;
        bool first = true;
        while (true) {
            std::string part = read_crlf_line();
            if (first) head = part;
            first = false;
            std::size_t length = 0;
            bool synchronising = false;
            if (!literal_length(part, length, synchronising)) return head;
            skip(length);
        }
    }

    std::uint64_t received() const { return received_; }

private:
    void fill() {
        if (begin_ < end_) return;
        // Linux leaves the quick mode on its own: set again before each read.
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        const int n = SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()));
        if (n <= 0) fail("the server closed the connection");
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        received_ += static_cast<std::uint64_t>(n);
    }
    std::string read_crlf_line() {
        std::string line;
        while (true) {
            fill();
            const char* start = buffer_.data() + begin_;
            const void* lf = std::memchr(start, '\n', end_ - begin_);
            if (lf) {
                const auto take = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
                line.append(start, take);
                begin_ += take + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            line.append(start, end_ - begin_);
            begin_ = end_;
        }
    }
    void skip(std::size_t length) {
        while (length > 0) {
            fill();
            const std::size_t take = std::min(length, end_ - begin_);
            begin_ += take;
            length -= take;
        }
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    std::uint64_t received_ = 0;
};

bool trace = false;

// Sends one connection's recorded commands; returns how many were sent.
std::size_t replay(Connection& conn, const std::string& capture) {
    std::string greeting = conn.read_line();
    if (greeting.rfind("* OK", 0) != 0) fail("unexpected greeting: " + greeting);
    std::size_t commands = 0;
    std::size_t pos = 0;
    while (pos < capture.size()) {
        // One command: its lines up to one that announces no literal, each literal sent after its line.
        const std::size_t start = pos;
        const std::size_t space = capture.find(' ', pos);
        if (space == std::string::npos) fail("a recorded command has no tag");
        const std::string tag = capture.substr(pos, space - pos);
        bool logout = false;
        std::string pending;
        while (true) {
            const std::size_t eol = capture.find("\r\n", pos);
            if (eol == std::string::npos) fail("a recorded command does not end with CRLF");
            std::string_view line(capture.data() + pos, eol - pos);
            if (pos == start) logout = line.substr(tag.size()) == " LOGOUT";
            pending.append(capture, pos, eol + 2 - pos);
            pos = eol + 2;
            std::size_t length = 0;
            bool synchronising = false;
            if (!literal_length(line, length, synchronising)) break;
            if (synchronising) {
                conn.send(pending);
                pending.clear();
                std::string answer = conn.read_line();
                if (answer.rfind("+", 0) != 0) fail(tag + ": no continuation request: " + answer);
            }
            if (pos + length > capture.size()) fail("a recorded literal is cut short");
            pending.append(capture, pos, length);
            pos += length;
        }
        const auto sent = std::chrono::steady_clock::now();
        conn.send(pending);
        ++commands;
        while (true) {
            std::string line = conn.read_line();
            if (line.size() > tag.size() && line.compare(0, tag.size(), tag) == 0 && line[tag.size()] == ' ') {
                if (line.compare(tag.size() + 1, 2, "OK") != 0) fail(tag + " failed: " + line);
                break;
            }
            if (line.rfind("+", 0) == 0) fail(tag + ": unexpected continuation request");
        }
        if (trace) {
            const std::size_t verb_end = capture.find_first_of(" \r", space + 1);
            std::string verb = capture.substr(space + 1, verb_end - space - 1);
            if (verb == "UID") verb += " " + capture.substr(verb_end + 1, capture.find_first_of(" \r", verb_end + 1) - verb_end - 1);
            std::fprintf(stderr, "%s %s %.3f\n", tag.c_str(), verb.c_str(),
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        }
        if (logout) break;
    }
    return commands;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--trace") {
        trace = true;
        ++argv;
        --argc;
    }
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s [--trace] HOST PORT CA_FILE CAPTURE [CAPTURE ...]\n", argv[0]);
        return 2;
    }
    try {
        std::vector<std::string> captures;
        for (int i = 4; i < argc; ++i) captures.push_back(read_file(argv[i]));
        const auto t0 = std::chrono::steady_clock::now();
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx || SSL_CTX_load_verify_locations(ctx, argv[3], nullptr) != 1) fail("cannot load the CA file");
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        std::size_t commands = 0;
        std::uint64_t received = 0;
        for (const auto& capture : captures) {
            Connection conn(argv[1], argv[2], ctx);
            commands += replay(conn, capture);
            received += conn.received();
        }
        SSL_CTX_free(ctx);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("commands %zu, received %llu bytes, %.1f ms\n", commands,
                    static_cast<unsigned long long>(received), ms);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_imap_replay: %s\n", e.what());
        return 1;
    }
}
