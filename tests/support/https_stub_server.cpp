/*
 * Runs a scripted HTTP or HTTPS server on a loopback port that the kernel picks, for tests of HTTP
 * clients. In TLS mode the constructor first generates a CA and a localhost certificate signed by
 * it, keeps the CA's PEM for clients to trust and builds the SSL_CTX. It then binds, listens and
 * starts serve() on a thread. serve() accepts one connection at a time and passes it to handle(),
 * which reads one request, records it and takes the next queued reply under mutex_, then answers,
 * delays, trickles or stalls. The destructor sets stop_, which every loop on the thread checks,
 * and joins before freeing the socket and context.
 */
#include "support/https_stub_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <memory>
#include <stdexcept>

namespace pelso::test {

namespace {

// Step for the accept poll and the stall and delay loops; stop_ is re-checked after each step, so
// none of them outlives the destructor by much more than this.
constexpr auto kPollStep = std::chrono::milliseconds(20);
// Applied to each accepted socket as receive and send timeouts, so a silent or stuck client ends a
// read or write with an error after this long instead of blocking the thread.
constexpr auto kIoTimeout = std::chrono::seconds(10);

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("https stub server: " + what);
}

// Deleters so the keys and certificates built in the constructor are freed on every path,
// including when fail() throws midway.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Adds one extension given in OpenSSL's config-string form; the context names the issuer and
// subject so values such as "hash" and "keyid" can be derived from their keys. X509_add_ext stores
// its own copy, so the local extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Version field 2 means X.509 v3. Validity runs from one hour ago to seven days ahead, so a client
// clock slightly behind still accepts it. With no issuer the certificate is self-signed. The
// leaf's authority key identifier ("keyid") is taken from the issuer's subject key identifier, so
// the CA must be made first with "hash".
Cert make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, long serial, bool ca) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Self-signed case: issuer name and extension context both come from the certificate itself.
    X509* iss = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
    if (ca) {
        add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.get(), iss, NID_basic_constraints, "CA:FALSE");
        add_ext(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid");
    }
    if (!X509_sign(cert.get(), signer, EVP_sha256())) fail("could not sign certificate");
    return cert;
}

// BIO_get_mem_data points into the BIO's buffer, so the text is copied into the string before
// BIO_free.
std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

// The unsigned char cast keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Blocking byte I/O over a socket or a TLS session on it.
struct Channel {
    int fd;
    SSL* ssl;
    // Both paths return the byte count, 0 when the peer closes, or a negative value on error;
    // callers treat anything <= 0 as the end.
    int read(char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, n, 0)); }
    // Loops until every byte is written; any failure, including a send timeout, returns false.
    bool write_all(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            int n = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                        : static_cast<int>(::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL));
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
};

std::string response_head(const StubReply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    return out;
}

}  // namespace

StubReply StubReply::json(int status, std::string reason, std::string body) {
    StubReply r;
    r.status = status;
    r.reason = std::move(reason);
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

// Linear scan, case-insensitive on the name; duplicates resolve to the earliest one recorded.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(std::string(name))) return v;
    return std::nullopt;
}

HttpsStubServer::HttpsStubServer(Mode mode) : mode_(mode) {
    // SSL_write goes through write(2): a client that hangs up mid-reply (as a download cut off at its size
    // does) would otherwise kill the test process with SIGPIPE instead of failing the write.
    std::signal(SIGPIPE, SIG_IGN);
    if (mode_ == Mode::Tls) {
        // Both keys are P-256 EC keys; the CA key signs both certificates.
        Key ca_key(EVP_EC_gen("P-256"));
        Key server_key(EVP_EC_gen("P-256"));
        if (!ca_key || !server_key) fail("key generation failed");
        // The CA gets serial 1 and the server certificate serial 2; only the CA's PEM leaves the
        // constructor.
        Cert ca = make_cert(ca_key.get(), ca_key.get(), nullptr, "Pelso Test CA", 1, true);
        Cert server = make_cert(server_key.get(), ca_key.get(), ca.get(), "localhost", 2, false);
        ca_pem_ = to_pem(ca.get());
        // The context takes its own references to the certificate and key, so the unique_ptrs
        // freeing them at the end of this block leave it usable.
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate(ctx, server.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, server_key.get()) != 1)
            fail("TLS context set-up failed");
        // Kept as void* and cast back to SSL_CTX* in handle() and the destructor.
        ssl_ctx_ = ctx;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname reads the chosen one back into port_.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        fail("bind or listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so the thread sees listen_fd_ and ssl_ctx_ already set.
    thread_ = std::thread([this] { serve(); });
}

// stop_ is set before the join so every waiting loop on the thread ends; the socket is closed only
// after the join, so serve() never polls a closed descriptor.
HttpsStubServer::~HttpsStubServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

// Replies are used in FIFO order, one per request that reaches handle()'s parsing step.
void HttpsStubServer::push_reply(StubReply reply) {
    std::lock_guard g(mutex_);
    replies_.push_back(std::move(reply));
}

std::string HttpsStubServer::url(const std::string& path) const {
    return std::string(mode_ == Mode::Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy taken under the lock, so the caller can inspect it while the thread keeps
// appending.
std::vector<RecordedRequest> HttpsStubServer::requests() const {
    std::lock_guard g(mutex_);
    return requests_;
}

void HttpsStubServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // A poll timeout or error just re-checks stop_.
        if (::poll(&p, 1, static_cast<int>(kPollStep.count())) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before the TLS handshake, so a client that fails the handshake still counts.
        ++connections_;
        timeval tv{static_cast<time_t>(kIoTimeout.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // Handled inline: a second client waits in the listen backlog until this one is closed.
        handle(fd);
        ::close(fd);
    }
}

void HttpsStubServer::handle(int fd) {
    SSL* ssl = nullptr;
    if (ssl_ctx_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
        SSL_set_fd(ssl, fd);
        // A failed handshake ends the connection with no request recorded and no reply consumed.
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ERR_clear_error();
            return;
        }
    }
    Channel ch{fd, ssl};
    std::string data;
    char buf[4096];
    size_t header_end;
    // Reads until the blank line ending the head; if the peer closes first, header_end stays npos
    // and nothing is recorded.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        int n = ch.read(buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    if (header_end != std::string::npos) {
        RecordedRequest req;
        std::string head = data.substr(0, header_end);
        size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        // Example: "POST /token HTTP/1.1" gives sp1 = 4 and sp2 = 11, so method "POST" and target
        // substr(5, 6) = "/token".
        auto sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
        req.method = request_line.substr(0, sp1);
        req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t content_length = 0;
        // pos sits on the CRLF before each header line; the last line has no CRLF after it because
        // head stops at the blank line, so it runs to the end. Only leading spaces of a value are
        // stripped.
        for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
            size_t next = head.find("\r\n", pos + 2);
            std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                req.headers.emplace_back(line.substr(0, colon), value);
                if (lower(line.substr(0, colon)) == "content-length") content_length = std::stoul(value);
            }
            pos = next;
        }
        // The body starts with whatever arrived after the head, then reads until Content-Length
        // bytes; a client closing early leaves it short.
        req.body = data.substr(header_end + 4);
        while (req.body.size() < content_length) {
            int n = ch.read(buf, sizeof buf);
            if (n <= 0) break;
            req.body.append(buf, static_cast<size_t>(n));
        }
        StubReply reply;
        bool queued = false;
        {
            // Recording the request and taking its reply under one lock keeps requests() and the
            // reply queue in step.
            std::lock_guard g(mutex_);
            requests_.push_back(req);
            if (!replies_.empty()) {
                reply = std::move(replies_.front());
                replies_.pop_front();
                queued = true;
            }
        }
        // With nothing queued the client gets a 500 whose body says so.
        if (!queued) reply = StubReply{500, "Internal Server Error", {}, "no reply queued"};
        // stall wins over stall_after_body_bytes. Example: body "abcdef" with
        // stall_after_body_bytes 3 sends a head saying Content-Length 6 plus "abc", then holds.
        bool hold = reply.stall;
        if (!reply.stall && reply.stall_after_body_bytes) {
            ch.write_all(response_head(reply) + reply.body.substr(0, *reply.stall_after_body_bytes));
            hold = true;
        }
        if (hold) {
            // Hold the connection open without a byte until the client hangs up or the server stops.
            while (!stop_) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(kPollStep.count())) > 0) {
                    // Whatever arrives now is the client's goodbye; end at its close.
                    char sink[512];
                    if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
                }
            }
        } else {
            // The delay is waited in steps of kPollStep / 4 (5 ms) so a stopping server is not
            // held up.
            auto until = std::chrono::steady_clock::now() + reply.delay;
            while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kPollStep / 4);
            if (reply.trickle_bytes == 0) {
                ch.write_all(response_head(reply) + reply.body);
            } else if (ch.write_all(response_head(reply))) {
                // Example: a 10-byte body with trickle_bytes 4 goes as 4, 4 and 2 bytes, with
                // trickle_pause after each piece, the last included.
                for (std::size_t at = 0; at < reply.body.size() && !stop_; at += reply.trickle_bytes) {
                    if (!ch.write_all(reply.body.substr(at, reply.trickle_bytes))) break;
                    std::this_thread::sleep_for(reply.trickle_pause);
                }
            }
        }
    }
    if (ssl) {
        // Sends close_notify; ERR_clear_error drops any errors from a peer that already left, so
        // they are not seen on the next connection.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    }
}

}  // namespace pelso::test
