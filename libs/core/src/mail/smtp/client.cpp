/*
 * An SMTP client session: connect, optional TLS, EHLO, authentication, then MAIL FROM, RCPT TO,
 * DATA, the message data and QUIT, in the order the caller drives. Impl owns the TLS stream, a
 * `secured` flag, one read buffer and the extensions from the last EHLO. Each read and write goes
 * through the TLS stream once `secured` is set, and through the plain socket under it before that.
 * Replies are read line by line into an SmtpReplyReader until one is complete. A cancelled
 * operation is rethrown as asio::system_error rather than turned into an Error.
 */
#include "pelso/mail/smtp/client.hpp"

#include "mail/imap/io.hpp"
#include "pelso/async/detached.hpp"
#include "pelso/support/base64.hpp"
#include "pelso/support/log.hpp"
#include "support/tcp.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include <netdb.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace pelso::smtp {

namespace {

using TcpSocket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<TcpSocket>;
using asio::experimental::as_tuple;
using imap::io::ReadBuffer;

// Cancellation stays an asio::system_error, so callers can tell an abort from an io failure.
void rethrow_aborted(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
}

// Longer than any caller's deadline; the caller's time limit is what ends a hanging lookup.
constexpr std::chrono::minutes kResolveLimit{10};

asio::awaitable<void> tcp_connect(TcpSocket& socket, const SmtpServer& server) {
    // Named first: g++ 12 destroys a capturing lambda built inside a co_await expression twice.
    auto lookup = [resolve = server.resolve ? server.resolve : HostResolver(system_resolve), host = server.host,
                   port = server.port] { return resolve(host, port); };
    std::optional<std::vector<asio::ip::tcp::endpoint>> endpoints;
    try {
        // A resolver Error gets the connect context; a lookup that runs past kResolveLimit gives
        // no value, which the next check reports.
        endpoints = co_await async::run_detached_within(std::move(lookup), kResolveLimit);
    } catch (const Error& e) {
        throw e.with_context("could not connect to SMTP server");
    }
    if (!endpoints) throw Error("SMTP server name lookup timed out", ErrorKind::timeout);
    std::error_code cec = co_await tcp::connect(socket, std::move(*endpoints));
    rethrow_aborted(cec);
    if (cec) throw Error(cec.message(), ErrorKind::io).with_context("could not connect to SMTP server");
}

}  // namespace

std::vector<asio::ip::tcp::endpoint> system_resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result); rc != 0)
        throw Error(::gai_strerror(rc), ErrorKind::io);
    std::vector<asio::ip::tcp::endpoint> out;
    for (addrinfo* a = result; a; a = a->ai_next) {
        asio::ip::tcp::endpoint endpoint;
        // Each addrinfo address is copied byte for byte into an endpoint; an entry larger than the
        // endpoint's storage is skipped.
        if (a->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
        endpoint.resize(a->ai_addrlen);
        out.push_back(endpoint);
    }
    ::freeaddrinfo(result);
    // Unlike the unsubscribe resolver, an empty list is an error here.
    if (out.empty()) throw Error("host has no address", ErrorKind::io);
    return out;
}

std::string default_ehlo_name() {
    // The buffer is zeroed and gethostname gets one byte less than its size, so even a truncated
    // name stays NUL-terminated.
    char name[HOST_NAME_MAX + 1] = {};
    // Falls back to "localhost" when gethostname fails or its result is not a valid DNS name.
    if (::gethostname(name, sizeof name - 1) == 0 && tls::is_valid_dns_name(name)) return name;
    return "localhost";
}

// ssl_context is declared before stream because the stream is built from it, so the context is
// made first and destroyed last.
struct SmtpClient::Impl {
    Impl(asio::ssl::context context, TcpSocket socket)
        : ssl_context(std::move(context)), stream(std::move(socket), ssl_context) {}

    asio::ssl::context ssl_context;
    // Before STARTTLS the plain socket under it is used.
    TlsStream stream;
    // Stays false until a TLS handshake succeeds; it picks the layer for every read and write.
    bool secured = false;
    // One buffer serves both layers, so bytes read in the clear must be discarded before TLS
    // starts.
    ReadBuffer buffer;
    // Replaced at each EHLO.
    SmtpExtensions extensions;

    // Owning the string keeps a temporary argument alive in the coroutine frame for the whole
    // write.
    asio::awaitable<void> write(std::string bytes) { co_await write_view(bytes); }

    // `bytes` must stay valid until the write is done.
    asio::awaitable<void> write_view(std::string_view bytes) {
        // Two statements, not one ?: holding both co_awaits (g++ 12 destroys such a result twice).
        std::error_code ec;
        if (secured) {
            auto [written_ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), as_tuple(asio::use_awaitable));
            (void)n;
            ec = written_ec;
        } else {
            auto [written_ec, n] =
                co_await asio::async_write(stream.next_layer(), asio::buffer(bytes), as_tuple(asio::use_awaitable));
            (void)n;
            ec = written_ec;
        }
        rethrow_aborted(ec);
        if (ec) throw Error(ec.message(), ErrorKind::io).with_context("SMTP connection failed while sending");
    }

    asio::awaitable<std::string> read_line() {
        for (;;) {
            std::string_view pending = buffer.pending();
            std::size_t lf = pending.find('\n');
            // `need` is the line's length with its LF, or everything pending when no LF has
            // arrived yet. The limit is checked on a partial line too, so the buffer stops growing
            // once a line passes kMaxReplyLineBytes without an LF.
            std::size_t need = lf == std::string_view::npos ? pending.size() : lf + 1;
            if (need > kMaxReplyLineBytes) throw Error("SMTP reply line exceeds safety limit", ErrorKind::budget);
            if (lf != std::string_view::npos) {
                // The line keeps its LF and any CR; SmtpReplyReader strips them.
                std::string line(pending.substr(0, lf + 1));
                buffer.consume(lf + 1);
                co_return line;
            }
            try {
                // fill adds more bytes from whichever layer is active, and the loop scans the
                // buffer again.
                if (secured) co_await imap::io::fill(stream, buffer);
                else co_await imap::io::fill(stream.next_layer(), buffer);
            } catch (const imap::io::StreamEnded&) {
                // An end of stream before a full line arrives becomes an io Error.
                throw Error("SMTP server closed the connection", ErrorKind::io);
            }
        }
    }

    asio::awaitable<SmtpReply> read_reply() {
        // A fresh reader for each reply, so lines of an earlier reply never mix into this one.
        SmtpReplyReader reader;
        for (;;) {
            std::string line = co_await read_line();
            if (auto reply = reader.feed(line)) co_return std::move(*reply);
        }
    }

    // One command line and its reply; a reply that is not `expected` (by its first digit) is a refusal.
    asio::awaitable<SmtpReply> command(std::string line, int expected_class, std::string_view verb) {
        spdlog::debug("SMTP {}", verb);
        co_await write(line + "\r\n");
        SmtpReply reply = co_await read_reply();
        // The class is the first digit: with expected_class 2, 250 passes and 354 (354 / 100 = 3)
        // is thrown as a refusal.
        if (reply.code / 100 != expected_class) throw reply_error(reply);
        co_return reply;
    }

    asio::awaitable<void> ehlo(const std::string& name) {
        SmtpReply reply = co_await command("EHLO " + name, 2, "EHLO");
        // The extensions are replaced as a whole, so after STARTTLS only what the server announced
        // over TLS counts.
        extensions = parse_ehlo_reply(reply);
    }

    asio::awaitable<void> handshake() {
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, as_tuple(asio::use_awaitable));
        rethrow_aborted(ec);
        if (ec)
            throw Error(tls::describe_handshake_failure(stream.native_handle(), ec), ErrorKind::io)
                .with_context("SMTP TLS handshake failed");
        // Set only after a successful handshake; a failed one has already thrown.
        secured = true;
    }
};

// The special members are defined here, where Impl is complete, as std::unique_ptr<Impl> needs.
SmtpClient::SmtpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SmtpClient::SmtpClient(SmtpClient&&) noexcept = default;
SmtpClient& SmtpClient::operator=(SmtpClient&&) noexcept = default;
SmtpClient::~SmtpClient() = default;

const SmtpExtensions& SmtpClient::extensions() const { return impl_->extensions; }

// Order: name lookup and TCP connect, SNI, TLS at once for Security::Tls, greeting, EHLO, then for
// StartTls the upgrade and a second EHLO.
asio::awaitable<SmtpClient> SmtpClient::connect(SmtpServer server, std::string ehlo_name) {
    auto ex = co_await asio::this_coro::executor;
    TcpSocket socket(ex);
    co_await tcp_connect(socket, server);
    auto impl = std::make_unique<Impl>(tls::make_client_context(server.tls), std::move(socket));
    try {
        // SNI is set before any handshake can start; a name tls::set_server_name rejects is
        // reported as invalid input.
        tls::set_server_name(impl->stream.native_handle(), server.host);
    } catch (const Error& e) {
        throw Error(e).set_kind(ErrorKind::invalid_input).with_context("invalid SMTP hostname");
    }
    // With implicit TLS the greeting is read over TLS; with StartTls it is read in the clear.
    if (server.security == Security::Tls) co_await impl->handshake();

    SmtpReply greeting = co_await impl->read_reply();
    // Only exactly 220 opens the session.
    if (greeting.code != 220) throw reply_error(greeting).with_context("SMTP server rejected the connection");
    co_await impl->ehlo(ehlo_name);

    if (server.security == Security::StartTls) {
        // There is no fallback to plain text when STARTTLS is required but not offered.
        if (!impl->extensions.starttls) throw Error("SMTP server does not offer STARTTLS", ErrorKind::protocol);
        co_await impl->command("STARTTLS", 2, "STARTTLS");
        // Whatever the server sent after its reply came in the clear: it is dropped.
        impl->buffer.clear();
        co_await impl->handshake();
        // EHLO is repeated over TLS so the extensions come from the secured channel.
        co_await impl->ehlo(ehlo_name);
    }
    spdlog::debug("SMTP session opened with {}:{}", server.host, server.port);
    co_return SmtpClient(std::move(impl));
}

asio::awaitable<void> SmtpClient::authenticate(SmtpCredentials credentials) {
    const AuthMechanism* chosen = nullptr;
    // The caller's list is its order of preference: the first mechanism the server offers wins.
    for (const auto& m : credentials.mechanisms) {
        if (impl_->extensions.offers(m)) {
            chosen = &m;
            break;
        }
    }
    if (!chosen) throw Error("No compatible authentication mechanism was found", ErrorKind::authentication);
    // A server may echo what it was sent in its refusal: every form the secret travelled in is removed
    // from what reaches an error.
    std::vector<std::string> secret_forms;
    auto refused = [&secret_forms](const SmtpReply& reply) {
        return without_secrets(reply_error(reply), secret_forms).set_kind(ErrorKind::authentication);
    };
    // An empty secret is not listed as a form to scrub.
    if (!credentials.secret.empty()) secret_forms.push_back(credentials.secret);
    spdlog::debug("SMTP AUTH {}", mechanism_name(*chosen));
    switch (*chosen) {
        case AuthMechanism::Plain: {
            // The PLAIN blob is an empty authorization id, NUL, username, NUL, secret; for user
            // "u" and secret "s" that is "\0u\0s" before base64.
            std::string blob = std::string(1, '\0') + credentials.username + std::string(1, '\0') + credentials.secret;
            secret_forms.push_back(base64_encode(blob));
            co_await impl_->write("AUTH PLAIN " + secret_forms.back() + "\r\n");
            SmtpReply reply = co_await impl_->read_reply();
            if (reply.code != 235) throw refused(reply);
            break;
        }
        case AuthMechanism::Login: {
            // LOGIN sends the username and the secret as separate base64 answers; only the
            // secret's encoding is listed for scrubbing.
            secret_forms.push_back(base64_encode(credentials.secret));
            co_await impl_->write("AUTH LOGIN\r\n");
            // Each of the two answers follows a 334 challenge; any other code ends the exchange as
            // a refusal.
            for (const std::string* answer : {&credentials.username, &credentials.secret}) {
                SmtpReply challenge = co_await impl_->read_reply();
                if (challenge.code != 334) throw refused(challenge);
                co_await impl_->write(base64_encode(*answer) + "\r\n");
            }
            SmtpReply reply = co_await impl_->read_reply();
            if (reply.code != 235) throw refused(reply);
            break;
        }
        case AuthMechanism::XOAuth2: {
            // The blob is "user=" name, 0x01, "auth=Bearer " token, then two 0x01 bytes, sent
            // base64-encoded on the AUTH line.
            std::string blob = "user=" + credentials.username + "\x01" + "auth=Bearer " + credentials.secret + "\x01\x01";
            secret_forms.push_back(base64_encode(blob));
            co_await impl_->write("AUTH XOAUTH2 " + secret_forms.back() + "\r\n");
            SmtpReply reply = co_await impl_->read_reply();
            // A refused token comes as an error challenge that waits for an empty answer before the refusal.
            if (reply.code == 334) {
                // The empty line answers the error challenge; the reply after it is the real
                // outcome.
                co_await impl_->write("\r\n");
                reply = co_await impl_->read_reply();
            }
            if (reply.code != 235) throw refused(reply);
            break;
        }
    }
}

asio::awaitable<void> SmtpClient::mail_from(std::string address, std::vector<std::string> parameters) {
    std::string line = "MAIL FROM:<" + address + ">";
    // Each parameter is appended after one space, exactly as given.
    for (const auto& p : parameters) line += " " + p;
    co_await impl_->command(std::move(line), 2, "MAIL FROM");
}

asio::awaitable<void> SmtpClient::rcpt_to(std::string address) {
    co_await impl_->command("RCPT TO:<" + address + ">", 2, "RCPT TO");
}

// DATA expects a 3xx reply, as 354.
asio::awaitable<void> SmtpClient::data() { co_await impl_->command("DATA", 3, "DATA"); }

asio::awaitable<SmtpReply> SmtpClient::send_message_data(const mime::FormattedMessage* message) {
    {
        constexpr std::size_t kPieceBytes = 256 * 1024;
        std::string piece(kPieceBytes, '\0');
        std::string stuffed;
        // Twice the piece plus 8: the stuffer writes at most two bytes per input byte (CR or LF
        // becomes CRLF, a dot at line start is doubled).
        stuffed.reserve(kPieceBytes * 2 + 8);
        DotStuffer stuffer;
        mime::FormattedMessage::Reader reader = message->reader();
        // Stops when the reader returns 0 bytes; the stuffer's line state carries across pieces,
        // so a CR at the end of one piece and its LF at the start of the next still make one line
        // break.
        while (std::size_t n = reader.read(piece.data(), piece.size())) {
            stuffed.clear();
            stuffer.feed(std::string_view(piece.data(), n), stuffed);
            co_await impl_->write_view(stuffed);
        }
        stuffed.clear();
        // finish ends an open last line and adds the terminating dot line.
        stuffer.finish(stuffed);
        co_await impl_->write_view(stuffed);
    }
    SmtpReply reply = co_await impl_->read_reply();
    if (!reply.is_positive()) throw reply_error(reply);
    co_return reply;
}

// Only an Error is caught; it is logged at debug level and the session's earlier results stand.
asio::awaitable<void> SmtpClient::quit() {
    try {
        co_await impl_->command("QUIT", 2, "QUIT");
    } catch (const Error& e) {
        // A refused or dropped QUIT changes nothing the session did.
        spdlog::debug("SMTP QUIT was not answered: {}", e.message());
    }
}

}  // namespace pelso::smtp
