#pragma once

// A small SMTP submission client on the asio runtime: implicit TLS or STARTTLS with the TLS set-up the
// IMAP client uses (built-in roots, host-name check), EHLO, AUTH PLAIN / LOGIN / XOAUTH2, MAIL FROM with
// parameters, RCPT TO, DATA with dot-stuffing and multi-line replies. It sets no time limits of its own:
// the caller runs each step against its deadline and drops the client to abandon it.
//
// Structs passed to the coroutines below declare a default constructor: g++ 12 destroys a brace-built
// aggregate temporary twice when it stands in a co_await expression.

#include "pelso/mail/mime/compose.hpp"
#include "pelso/mail/smtp/reply.hpp"
#include "pelso/provider/provider.hpp"
#include "pelso/support/tls.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::smtp {

enum class AuthMechanism { Plain, Login, XOAuth2 };

std::string_view mechanism_name(AuthMechanism mechanism);

// What the server's EHLO reply advertised.
struct SmtpExtensions {
    SmtpExtensions() = default;
    bool starttls = false;
    bool smtputf8 = false;
    bool eight_bit_mime = false;
    // The largest message the server takes (SIZE); none or 0 when it names no limit.
    std::optional<std::uint64_t> max_size;
    std::vector<std::string> auth;  // upper case

    bool offers(AuthMechanism mechanism) const;
};

SmtpExtensions parse_ehlo_reply(const SmtpReply& reply);

// A blocking name lookup: the addresses of `host` in the order to try, or an error.
using HostResolver = std::function<std::vector<asio::ip::tcp::endpoint>(const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo).
std::vector<asio::ip::tcp::endpoint> system_resolve(const std::string& host, std::uint16_t port);

// Where and how to connect; `tls` holds the test seam (trust anchors of a local server), `resolve` the
// name lookup (the system's when empty). The lookup cannot be interrupted: it runs on a thread of its own,
// so a caller's time limit still ends connect() on time.
struct SmtpServer {
    SmtpServer() = default;
    std::string host;
    std::uint16_t port = 465;
    Security security = Security::Tls;
    tls::TlsOptions tls;
    HostResolver resolve;
};

struct SmtpCredentials {
    SmtpCredentials() = default;
    std::string username;
    std::string secret;
    std::vector<AuthMechanism> mechanisms;  // in order of preference
};

// The name the client gives in EHLO: the local host name when it is a valid DNS name, else "localhost".
std::string default_ehlo_name();

// The message data as DATA sends it: every line that begins with "." gets another, the text ends with
// CR LF, and the terminating "." line follows.
std::string dot_stuff(std::string_view data);

// The same for text that arrives in pieces: feeding the pieces in order, then finishing, gives exactly
// what dot_stuff gives for their concatenation.
class DotStuffer {
public:
    void feed(std::string_view data, std::string& out);
    // The line end the text lacks, then the terminating "." line.
    void finish(std::string& out);

private:
    bool line_start_ = true;
    bool after_cr_ = false;    // a CR was turned into CR LF: an LF right after it is that line end's
    bool ends_line_ = false;   // the output so far ends with CR LF
};

class SmtpClient {
public:
    // Connects, secures, reads the greeting and sends EHLO (STARTTLS and EHLO again on a plain
    // connection).
    static asio::awaitable<SmtpClient> connect(SmtpServer server, std::string ehlo_name);

    SmtpClient(SmtpClient&&) noexcept;
    SmtpClient& operator=(SmtpClient&&) noexcept;
    ~SmtpClient();

    const SmtpExtensions& extensions() const;

    // AUTH with the first of the credentials' mechanisms that the server advertises ("No compatible
    // authentication mechanism was found" when none is). Neither the secret nor the exchange is logged.
    asio::awaitable<void> authenticate(SmtpCredentials credentials);

    asio::awaitable<void> mail_from(std::string address, std::vector<std::string> parameters);
    asio::awaitable<void> rcpt_to(std::string address);
    // DATA, up to the server's go-ahead.
    asio::awaitable<void> data();
    // The message data, dot-stuffed as it is written in bounded pieces, and the server's final reply. A
    // 4xx or 5xx reply throws its refusal; a failure to write or read throws the transport's error.
    // `message` must outlive the call.
    asio::awaitable<SmtpReply> send_message_data(const mime::FormattedMessage* message);
    // QUIT and its reply: ends the session as the server expects, so it logs no lost connection. The
    // session's work is done by then, so only cancellation throws; the caller bounds the wait.
    asio::awaitable<void> quit();

private:
    struct Impl;
    explicit SmtpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelso::smtp
