/*
 * Runs one SMTP conversation per accepted connection over implicit TLS, shaped by the
 * FakeSmtpBehaviour given at construction. The loopback server calls serve on each connection's
 * own thread, and serve wraps the socket in a Session that does the TLS handshake, reads CR LF
 * lines and sends each reply after the configured delay. Each command line goes into commands_ and
 * each DATA body into last_data_ under mutex_, which is how commands() and last_data() read them
 * from the test's thread. A conversation ends on QUIT, at the end of the stream, or early for the
 * fault behaviours.
 */
#include "support/fake_smtp_server.hpp"

#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <thread>

namespace pelso::test {

namespace {

// Lets verbs and AUTH mechanisms match in any case; the cast to unsigned char keeps toupper
// defined for bytes above 127.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class Session {
public:
    Session(asio::ip::tcp::socket& socket, asio::ssl::context& context, std::chrono::milliseconds delay)
        : tls_(socket, context), delay_(delay) {}
    bool handshake() {
        std::error_code ec;
        tls_.handshake(asio::ssl::stream_base::server, ec);
        return !ec;
    }
    void send(std::string_view bytes) {
        // The greeting and every reply wait delay_ first; with the default of zero there is no
        // wait.
        std::this_thread::sleep_for(delay_);
        std::error_code ec;
        // Write errors are dropped; a client that has gone shows up at the next read_line as the
        // end of the stream.
        asio::write(tls_, asio::buffer(bytes), ec);
    }
    // One line without its CR LF; false at the end of the stream.
    bool read_line(std::string& line) {
        for (;;) {
            // Lines already buffered are handed out before reading more, so several commands
            // arriving in one read come out one at a time.
            std::size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                line = buffer_.substr(0, lf);
                // A bare LF also ends a line; the CR is removed only when present.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                buffer_.erase(0, lf + 1);
                return true;
            }
            char chunk[16384];
            std::error_code ec;
            std::size_t n = tls_.read_some(asio::buffer(chunk), ec);
            // Any TLS error, a peer closing without close_notify included, counts as the end of
            // the stream, as does a zero-byte read.
            if (ec || n == 0) return false;
            buffer_.append(chunk, n);
        }
    }

private:
    asio::ssl::stream<asio::ip::tcp::socket&> tls_;
    std::chrono::milliseconds delay_;
    std::string buffer_;
};

}  // namespace

FakeSmtpServer::FakeSmtpServer(FakeSmtpBehaviour behaviour) : behaviour_(std::move(behaviour)) {
    loop_.start([this](asio::ip::tcp::socket& socket) { serve(socket); });
}

FakeSmtpServer::~FakeSmtpServer() { loop_.stop(); }

std::vector<std::string> FakeSmtpServer::commands() const {
    std::lock_guard lk(mutex_);
    return commands_;
}

std::string FakeSmtpServer::last_data() const {
    std::lock_guard lk(mutex_);
    return last_data_;
}

void FakeSmtpServer::serve(asio::ip::tcp::socket& socket) {
    Session session(socket, loop_.tls_context(), behaviour_.reply_delay);
    // A failed handshake ends the connection without a word.
    if (!session.handshake()) return;
    std::string line;
    if (!behaviour_.greet) {
        // Holds the connection open and quiet until the client gives up.
        while (session.read_line(line)) {
        }
        return;
    }
    session.send("220 fake.test ESMTP ready\r\n");
    while (session.read_line(line)) {
        {
            std::lock_guard lk(mutex_);
            commands_.push_back(line);
        }
        // The verb is the text before the first blank, or the whole line when there is none, since
        // substr with npos takes the rest: "ehlo client" gives "EHLO".
        std::string verb = upper(line.substr(0, line.find(' ')));
        if (verb == "EHLO") {
            std::string reply = "250";
            // Every line but the last starts "250-" and the last "250 ": with the three default
            // extensions only "SMTPUTF8" gets the blank, and with none the greeting line ends the
            // reply.
            reply += behaviour_.extensions.empty() ? " " : "-";
            reply += "fake.test greets you\r\n";
            for (std::size_t i = 0; i < behaviour_.extensions.size(); ++i)
                reply += "250" + std::string(i + 1 == behaviour_.extensions.size() ? " " : "-") +
                         behaviour_.extensions[i] + "\r\n";
            session.send(reply);
        } else if (verb == "AUTH") {
            // For "AUTH PLAIN abc" the next blank is at 10, so substr(5, 5) gives "PLAIN"; with no
            // later blank, npos - 5 takes the rest of the line.
            std::string mechanism = upper(line.size() > 5 ? line.substr(5, line.find(' ', 5) - 5) : "");
            // Only LOGIN asks for two more lines, so a refusal quotes the password line after
            // LOGIN and the AUTH line itself for any other mechanism.
            if (mechanism == "LOGIN") {
                session.send("334 VXNlcm5hbWU6\r\n");
                if (!session.read_line(line)) return;
                session.send("334 UGFzc3dvcmQ6\r\n");
                if (!session.read_line(line)) return;
            }
            if (behaviour_.auth_refused_with_echo)
                session.send("535 5.7.8 Authentication failed, you sent: " + line + "\r\n");
            else
                session.send("235 2.7.0 Authentication successful\r\n");
        } else if (verb == "MAIL" || verb == "RCPT") {
            session.send("250 2.1.0 Ok\r\n");
        } else if (verb == "DATA") {
            session.send("354 End data with <CR><LF>.<CR><LF>\r\n");
            std::string data;
            while (session.read_line(line) && line != ".") data += line + "\r\n";
            {
                std::lock_guard lk(mutex_);
                last_data_ = data;
            }
            if (behaviour_.after_data == FakeSmtpBehaviour::AfterData::HangUp) return;
            if (behaviour_.after_data == FakeSmtpBehaviour::AfterData::Silence) {
                while (session.read_line(line)) {
                }
                return;
            }
            session.send(behaviour_.data_reply + "\r\n");
        } else if (verb == "QUIT") {
            session.send("221 2.0.0 Bye\r\n");
            return;
        } else {
            // Any other verb, RSET or STARTTLS for one, gets 502 and the loop goes on.
            session.send("502 5.5.2 Command not recognised\r\n");
        }
    }
}

}  // namespace pelso::test
