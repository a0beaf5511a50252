#pragma once

// A scriptable IMAP server on 127.0.0.1 for what a real server will not show on demand: injected faults
// (budgets, BYE before the tag, refused ranges and UIDs, odd STARTTLS replies) and the Gmail X-GM-*
// items. Each connection runs on its own thread with blocking I/O; a standard script answers the usual
// commands from an in-memory account (also UID MOVE, COPY, STORE, EXPUNGE and a small UID SEARCH, with
// MOVE and UIDPLUS behaviour following the advertised capabilities), and tests intercept whatever they
// want to fake.

#include "pelso/mail/imap/client.hpp"
#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelso::test {

// One message of a fake mailbox.
struct FakeMessage {
    std::uint32_t uid = 0;
    std::vector<std::string> flags;  // e.g. "\\Seen", "\\Flagged"
    std::string header;              // the header block, ending with an empty line
    std::string body;
    std::vector<std::string> gmail_labels;  // X-GM-LABELS values as the server writes them
    std::string gmail_message_id;           // X-GM-MSGID; 1000000 + uid when empty
    std::uint64_t modseq = 1;
    std::string internal_date = "01-Jan-2024 10:00:00 +0000";
    // BODYSTRUCTURE's value as it is sent; empty: a single text/plain part of the body's size.
    std::string bodystructure;
    // What BODY[<section>] gives for the sections named here ("1", "2.MIME"); the whole message otherwise.
    std::map<std::string, std::string> sections;

    std::string raw() const { return header + body; }
};

struct FakeMailbox {
    std::string name;
    std::vector<std::string> attributes;  // LIST attributes, e.g. "\\Sent"
    std::uint32_t uid_validity = 1;
    std::optional<std::uint32_t> uid_next;  // none: derived from the messages
    std::optional<std::uint64_t> highest_modseq;
    std::vector<FakeMessage> messages;
};

// The account the standard script serves.
struct FakeAccount {
    std::string username = "user";
    std::string password = "secret";
    std::string oauth_token;  // accepted by AUTHENTICATE XOAUTH2 when not empty
    std::string capabilities = "IMAP4rev1 IDLE UIDPLUS CONDSTORE MOVE SPECIAL-USE";
    std::vector<FakeMailbox> mailboxes;

    FakeMailbox* find(const std::string& name);
};

// One received command. Literals of the command are inlined into `args` as quoted strings.
struct FakeCommand {
    std::string tag;
    std::string verb;  // upper case; "UID FETCH" style for UID commands
    std::string args;
    std::string raw;   // the first line as received
};

class FakeImapSession {
public:
    // Raw I/O.
    void send(std::string_view bytes);
    std::optional<std::string> read_line();  // with CR LF; none at end of stream
    std::string read_bytes(std::size_t n);
    void start_tls();
    // Ends the connection (without a TLS close_notify): the client sees the end of the stream.
    void close();
    bool tls_active() const { return tls_ != nullptr; }

    // Reads the next command, answering its synchronising literals with a continuation.
    std::optional<FakeCommand> next_command();

    // The standard answer to one command from the account; false for commands it does not know.
    bool answer(const FakeCommand& command);

    FakeAccount& account();
    FakeMailbox* selected() { return selected_; }

private:
    friend class FakeImapServer;
    FakeImapSession(class FakeImapServer& server, asio::ip::tcp::socket& socket);

    std::size_t read_some(char* out, std::size_t n);
    void answer_fetch(const FakeCommand& command, bool by_uid);

    FakeImapServer& server_;
    asio::ip::tcp::socket& socket_;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
    std::string buffer_;
    FakeMailbox* selected_ = nullptr;
};

class FakeImapServer {
public:
    enum class Mode { ImplicitTls, StartTls };
    // Runs one connection; the default is run_standard().
    using Script = std::function<void(FakeImapSession&)>;
    // Sees every command first; returns true when it answered it.
    using Interceptor = std::function<bool(FakeImapSession&, const FakeCommand&)>;

    explicit FakeImapServer(Mode mode = Mode::ImplicitTls, ServerCertificate certificate = ServerCertificate::Localhost);
    ~FakeImapServer();
    FakeImapServer(const FakeImapServer&) = delete;
    FakeImapServer& operator=(const FakeImapServer&) = delete;

    void set_script(Script script);
    void set_interceptor(Interceptor interceptor);
    void set_greeting(std::string greeting) { greeting_ = std::move(greeting); }

    std::uint16_t port() const { return loop_.port(); }
    // The test authority's certificate, PEM.
    const std::string& ca_pem() const { return loop_.ca_pem(); }
    imap::ImapServer server() const;
    // Trusts the fake's own authority and shortens the command time limit to `limit` (set-up limits
    // stay at ten seconds at least).
    imap::ImapConnectOptions connect_options(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    FakeAccount& account() { return account_; }
    std::mutex& mutex() { return mutex_; }

    // Every command line received so far, over all connections, in order.
    std::vector<std::string> received() const;
    std::size_t connections() const { return loop_.connections(); }

    // The standard script: greeting, STARTTLS when the mode asks for it, then commands until LOGOUT or
    // the end of the stream.
    void run_standard(FakeImapSession& session);

private:
    friend class FakeImapSession;
    void serve(asio::ip::tcp::socket& socket);
    void record(const std::string& line);

    Mode mode_;
    std::string greeting_ = "* OK fake IMAP ready\r\n";
    FakeAccount account_;
    // Replaced by a test while a session of an earlier exchange may still be running one: each session
    // holds its own reference to the one it took.
    std::shared_ptr<const Script> script_;
    std::shared_ptr<const Interceptor> interceptor_;
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    // Last: it stops (joining the sessions) before the members they use go.
    LoopbackServer loop_;
};

// Splits a FETCH item list at top-level blanks: "UID FLAGS BODY.PEEK[HEADER.FIELDS (A B)]" gives three.
std::vector<std::string> split_fetch_items(std::string_view items);
// Expands a sequence or UID set such as "1:3,7" (a "*" standing for `star`).
std::vector<std::uint32_t> expand_set(std::string_view set, std::uint32_t star);

}  // namespace pelso::test
