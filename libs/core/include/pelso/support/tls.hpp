#pragma once

// The TLS client set-up shared by the IMAP and SMTP clients: a fixed set of web-PKI trust anchors built
// into the program, peer verification with the server's host name, no client certificate.

#include <asio/ssl/context.hpp>

#include <cstddef>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;

namespace pelso::tls {

struct TlsOptions {
    // PEM certificates that replace the built-in roots as the only trust anchors. Empty (always, in the
    // programs) keeps the built-in set; tests set it in-process to reach local peers.
    std::string trust_anchors_pem;
};

// How many roots the program carries.
std::size_t builtin_root_count();

// A fresh client context that verifies the peer against exactly the chosen anchors, with the TLS
// library's default protocol versions and cipher suites, and no client certificate.
asio::ssl::context make_client_context(const TlsOptions& options);

// Does ahead of time what the first make_client_context of a process pays for: opening the TLS library,
// its one-time set-up and, for the built-in roots, parsing them. A program that will connect calls it on a
// thread of its own while it does other start-up work. Failures are left for the real context to report.
void prepare_client_context(const TlsOptions& options) noexcept;

// True for a name usable as a DNS server name: ASCII labels of letters, digits, "-" and "_", each 1 to 63
// long and not starting or ending with "-", at most 253 characters, one optional final dot.
bool is_valid_dns_name(std::string_view name);

// Prepares one connection for `host`: SNI and host-name verification for a DNS name, address
// verification for an IP address. Throws Error("invalid DNS name") when the name is neither.
void set_server_name(SSL* ssl, std::string_view host);

// The reason a handshake failed, with the certificate verification result when that was the cause.
std::string describe_handshake_failure(SSL* ssl, const std::error_code& ec);

}  // namespace pelso::tls
