// Proves the test peers: a Dovecot and an SMTP sink start, speak TLS with the test CA, and the helpers
// change what a client sees.
#include "support/dovecot_server.hpp"
#include "support/imap_peer_server.hpp"
#include "support/net.hpp"
#include "support/smtp_sink.hpp"

#include "pelso/support/base64.hpp"
#include "pelso/support/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pelso::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A blocking line-oriented TLS client that verifies the peer against a CA file and a host name.
class TlsClient {
public:
    // The constructor does all the setup: it loads the CA into a new context, connects a TCP
    // socket to a numeric IPv4 address, and runs the TLS handshake. A failed handshake does not
    // throw. Its outcome goes into handshake_ok_ and verify_result_, so a test can assert on a
    // refused certificate as well as an accepted one.
    TlsClient(const std::string& host, std::uint16_t port, const std::filesystem::path& ca, const char* expected_host) {
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx_ || SSL_CTX_load_verify_locations(ctx_.get(), ca.c_str(), nullptr) != 1)
            throw std::runtime_error("cannot load the CA");
        // With SSL_VERIFY_PEER, a chain that does not lead to the loaded CA, or a host name that
        // does not match, aborts the handshake, and SSL_connect then returns something other than
        // 1.
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        // Only a dotted IPv4 address works here; host names are not resolved.
        inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        // The descriptor is closed here because a constructor that throws leaves no object whose
        // destructor would close it.
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            throw std::runtime_error("connect failed");
        }
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl_.get(), fd_);
        // SNI tells the server which name is wanted. SSL_set1_host makes verification also match
        // the certificate against expected_host, so a certificate for another name ends with
        // X509_V_ERR_HOSTNAME_MISMATCH.
        SSL_set_tlsext_host_name(ssl_.get(), expected_host);
        SSL_set1_host(ssl_.get(), expected_host);
        handshake_ok_ = SSL_connect(ssl_.get()) == 1;
        // This is read even after a failed handshake, so tests can print or compare the reason; it
        // is X509_V_OK when both the chain and the name check passed.
        verify_result_ = SSL_get_verify_result(ssl_.get());
    }
    ~TlsClient() {
        // A close-notify is sent only over an established session. The SSL object is freed before
        // its descriptor is closed.
        if (handshake_ok_) SSL_shutdown(ssl_.get());
        ssl_.reset();
        if (fd_ >= 0) close(fd_);
    }

    bool handshake_ok() const { return handshake_ok_; }
    long verify_result() const { return verify_result_; }

    void send(const std::string& data) {
        // Any return value other than the full length, including a short or failed write, throws.
        if (SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
            throw std::runtime_error("TLS write failed");
    }
    // Reads one byte per SSL_read up to LF, so nothing past the line is consumed and the next call
    // starts at the next line. A trailing CR is dropped, so "a1 OK done\r\n" comes back as "a1 OK
    // done". EOF or an error throws, with the partial line attached.
    std::string line() {
        std::string out;
        char c;
        while (true) {
            if (SSL_read(ssl_.get(), &c, 1) != 1) throw std::runtime_error("TLS read failed after: " + out);
            if (c == '\n') break;
            out += c;
        }
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
    }

    // Sends an IMAP command and returns every line up to and including the tagged one.
    std::vector<std::string> imap(const std::string& tag, const std::string& command) {
        send(tag + " " + command + "\r\n");
        std::vector<std::string> lines;
        // Untagged lines are collected until a line starts with the tag and a space. For tag "a2",
        // "* CAPABILITY ..." is kept and the loop stops at "a2 OK ...".
        do lines.push_back(line());
        while (lines.back().rfind(tag + " ", 0) != 0);
        return lines;
    }
    // Sends an SMTP command (or nothing) and returns the reply's lines.
    std::vector<std::string> smtp(const std::string& command = {}) {
        // An empty command only reads a reply. This covers the greeting and the answer that
        // follows the message data.
        if (!command.empty()) send(command + "\r\n");
        std::vector<std::string> lines;
        do lines.push_back(line());
        while (lines.back().size() > 3 && lines.back()[3] == '-');
        return lines;
    }

private:
    // Deleters that let unique_ptr release OpenSSL objects with their own free functions.
    struct CtxFree {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    struct SslFree {
        void operator()(SSL* s) const { SSL_free(s); }
    };
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    // Stays -1 if no socket was opened; the destructor closes only non-negative descriptors.
    int fd_ = -1;
    bool handshake_ok_ = false;
    long verify_result_ = -1;
};

// Each line is followed by "\n", so {"a","b"} becomes "a\nb\n" and substring matchers can search a
// whole reply.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(PeersSmoke, DovecotServesImapsVerifiedByTheTestCa) {
    DovecotServer server;
    server.create_mailbox("Bulk");
    // load_messages returns the new UIDs, and a fresh mailbox is expected to number them 1 to 300.
    const auto uids = server.load_messages("Bulk", 300);
    ASSERT_EQ(uids.size(), 300u);
    EXPECT_EQ(uids.front(), 1u);
    EXPECT_EQ(uids.back(), 300u);

    TlsClient client(server.host(), server.imaps_port(), server.ca_cert_path(), "localhost");
    // On failure, the OpenSSL text for the verify code explains why the handshake was refused.
    ASSERT_TRUE(client.handshake_ok()) << X509_verify_cert_error_string(client.verify_result());
    EXPECT_EQ(client.verify_result(), X509_V_OK);
    EXPECT_THAT(client.line(), HasSubstr("* OK"));
    EXPECT_THAT(client.imap("a1", "LOGIN " + server.user() + " " + server.password()).back(), HasSubstr("a1 OK"));

    const auto caps = joined(client.imap("a2", "CAPABILITY"));
    EXPECT_THAT(caps, AllOf(HasSubstr(" CONDSTORE"), HasSubstr(" QRESYNC"), HasSubstr(" SPECIAL-USE"),
                            HasSubstr(" IDLE"), HasSubstr(" MOVE"), HasSubstr(" UIDPLUS")));

    // LIST "" "*" lists every mailbox of the account.
    const auto list = client.imap("a3", "LIST \"\" \"*\"");
    // The attribute and the name must appear on the same LIST line, e.g. * LIST (\Sent) "/" Sent;
    // Contains(AllOf(...)) checks them per line, not across the whole reply.
    for (const auto* use : {"Sent", "Drafts", "Archive", "Trash", "Junk"}) {
        EXPECT_THAT(list, Contains(AllOf(HasSubstr(std::string("\\") + use), HasSubstr(std::string("\"/\" ") + use))))
            << joined(list);
    }
    EXPECT_THAT(client.imap("a4", "SELECT Bulk"), Contains("* 300 EXISTS"));
    // UID 300 is the last loaded message, and its subject is expected to carry the number 299, one
    // below its UID.
    EXPECT_THAT(client.imap("a5", "UID FETCH 300 (BODY.PEEK[HEADER.FIELDS (SUBJECT)])"),
                Contains("Subject: Test message 299"));
}

// Cyrus and Courier: implicit TLS verified by the test CA, a login, the account's folders as each server
// lays them out, and mail written in through IMAP read back with its flags.
TEST(PeersSmoke, CyrusAndCourierServeImapsAndTakeMail) {
    // One server layout per case: kind, options, the exact folder list expected, and text the
    // greeting must contain.
    struct Case {
        ImapPeerKind kind;
        ImapPeerOptions options;
        std::vector<std::string> folders;
        const char* greeting;
    };
    const std::vector<Case> cases{
        {ImapPeerKind::Cyrus, {}, {"Archive", "Drafts", "INBOX", "Junk", "Sent", "Trash"}, "Cyrus IMAP"},
        {ImapPeerKind::Cyrus, {.inbox_only = true}, {"INBOX"}, "Cyrus IMAP"},
        {ImapPeerKind::Courier, {}, {"INBOX", "INBOX.Drafts", "INBOX.Sent", "INBOX.Trash"}, "Courier-IMAP"},
    };
    for (const auto& c : cases) {
        // GTEST_SKIP returns from the whole test, so a missing server kind also skips the cases
        // after it.
        if (auto reason = ImapPeerServer::unavailable_reason(c.kind); !reason.empty()) GTEST_SKIP() << reason;
        // Failures inside the loop are labelled with the server and whether it is INBOX-only.
        SCOPED_TRACE(c.greeting + std::string(c.options.inbox_only ? " (INBOX only)" : ""));
        ImapPeerServer server(c.kind, c.options);
        TlsClient client(server.host(), server.imaps_port(), server.ca_cert_path(), "localhost");
        ASSERT_TRUE(client.handshake_ok());
        EXPECT_EQ(client.verify_result(), X509_V_OK);
        EXPECT_THAT(client.line(), HasSubstr(c.greeting));
        // A wrong password must get a tagged NO, and the same connection must then still accept
        // the right one.
        EXPECT_THAT(client.imap("a", "LOGIN test wrong").back(), HasSubstr("a NO"));
        EXPECT_THAT(client.imap("b", "LOGIN test secret").back(), HasSubstr("b OK"));

        // The lists are compared as vectors, so the order of the folders must match too.
        EXPECT_EQ(server.mailboxes(), c.folders);
        // Only the first message gets \Seen, so the flag check below can tell the two messages
        // apart.
        const auto first = server.append_message("INBOX", make_test_message(1), {"\\Seen"});
        const auto second = server.append_message("INBOX", make_test_message(2));
        const auto held = server.messages("INBOX");
        ASSERT_EQ(held.size(), 2u);
        EXPECT_EQ(held[0].uid, first);
        EXPECT_THAT(held[0].flags, ElementsAre("\\Seen"));
        EXPECT_EQ(held[1].uid, second);
        EXPECT_TRUE(held[1].flags.empty());
        // EXAMINE opens INBOX read-only; the client's own session must also count both appended
        // messages.
        auto fetched = client.imap("c", "EXAMINE INBOX");
        EXPECT_THAT(fetched.back(), HasSubstr("c OK"));
        EXPECT_THAT(fetched, Contains(HasSubstr("2 EXISTS")));
    }
}

TEST(PeersSmoke, WrongHostCertificateFailsHostNameVerification) {
    DovecotOptions options;
    // The server presents a certificate that chains to the test CA but names another host, so the
    // only failure expected is the host-name check.
    options.certificate = ServerCertificate::WrongHost;
    DovecotServer server(options);
    TlsClient client(server.host(), server.imaps_port(), server.ca_cert_path(), "localhost");
    EXPECT_FALSE(client.handshake_ok());
    EXPECT_EQ(client.verify_result(), X509_V_ERR_HOSTNAME_MISMATCH);
}

TEST(PeersSmoke, DovecotHelpersChangeWhatClientsSee) {
    DovecotServer server;
    // The body holds non-ASCII bytes, and fetch_raw must return them byte for byte.
    const std::string raw = "From: a@example.com\r\nSubject: flagged\r\n\r\nbody \xc3\xa9\r\n";
    AppendOptions flagged;
    flagged.flags = {"\\Seen", "\\Flagged", "$Label1"};
    // The fixed internal date is checked later through the month and year in FETCH INTERNALDATE.
    flagged.internal_date = std::chrono::sys_days{std::chrono::year{2020} / 5 / 1};
    const auto uid = server.append_message("INBOX", raw, flagged);
    // Three more messages follow the flagged one, so the mailbox holds four.
    server.load_messages("INBOX", 3);
    EXPECT_EQ(server.fetch_raw("INBOX", uid), raw);

    auto messages = server.messages("INBOX");
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].uid, uid);
    EXPECT_THAT(messages[0].flags, ::testing::UnorderedElementsAre("\\Seen", "\\Flagged", "$Label1"));

    // The UID goes in as set text; only \Flagged is removed, and the other two flags must stay.
    server.remove_flags("INBOX", std::to_string(uid), {"\\Flagged"});
    server.add_flags("INBOX", "2:3", {"\\Answered"});
    // Removes one of the four messages, leaving the three that messages() and STATUS must both
    // report.
    server.expunge("INBOX", "4");
    messages = server.messages("INBOX");
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_THAT(messages[0].flags, ::testing::UnorderedElementsAre("\\Seen", "$Label1"));
    EXPECT_THAT(messages[1].flags, ElementsAre("\\Answered"));
    EXPECT_EQ(server.status("INBOX").messages, 3u);

    const auto before = server.status("INBOX");
    // Expected results after the change: a new UIDVALIDITY, UIDs renumbered from at least the old
    // UIDNEXT, and flags kept.
    const auto validity = server.change_uid_validity("INBOX");
    EXPECT_NE(validity, before.uid_validity);
    const auto after = server.messages("INBOX");
    ASSERT_EQ(after.size(), 3u);
    EXPECT_GE(after[0].uid, before.uid_next);
    EXPECT_THAT(after[0].flags, ::testing::UnorderedElementsAre("\\Seen", "$Label1"));

    TlsClient client(server.host(), server.imaps_port(), server.ca_cert_path(), "localhost");
    ASSERT_TRUE(client.handshake_ok());
    // The greeting is read and thrown away so the next read starts at the tagged replies.
    client.line();
    client.imap("a1", "LOGIN test secret");
    const auto select = joined(client.imap("a2", "SELECT INBOX"));
    EXPECT_THAT(select, HasSubstr("[UIDVALIDITY " + std::to_string(validity) + "]"));
    EXPECT_THAT(select, HasSubstr("* 3 EXISTS"));
    EXPECT_THAT(joined(client.imap("a3", "FETCH 1 INTERNALDATE")), HasSubstr("May-2020"));

    // The name holds both "/" and "."; deleting the parent must take the child with it, as the
    // doveadm listing below checks.
    server.create_mailbox("Projects/2024.Q1");
    server.delete_mailbox("Projects");
    EXPECT_THAT(server.doveadm({"mailbox", "list", "-u", "test"}), ::testing::Not(HasSubstr("Projects")));

    // The helper must throw Error, with the server's own text somewhere in its cause chain.
    try {
        server.expunge("Nowhere", "1");
        ADD_FAILURE() << "expunge in a missing mailbox did not throw";
    } catch (const Error& e) {
        EXPECT_TRUE(e.chain_contains("Mailbox doesn't exist")) << e.full_message();
    }
    EXPECT_THROW(server.append_message("Nowhere", raw), Error);

    // The unencrypted IMAP port must answer with a greeting that offers STARTTLS.
    const auto plain_greeting = read_greeting(server.host(), server.imap_port(), std::chrono::seconds(5));
    ASSERT_TRUE(plain_greeting);
    EXPECT_THAT(*plain_greeting, HasSubstr("STARTTLS"));
}

TEST(PeersSmoke, DovecotOAuthTokenIsNotAPassword) {
    DovecotOptions options;
    options.oauth_token = "token-123";
    DovecotServer server(options);
    // Each attempt uses a new connection, so one attempt's failure cannot affect the next.
    const auto xoauth2 = [&](const std::string& tag, const std::string& token) {
        TlsClient client(server.host(), server.imaps_port(), server.ca_cert_path(), "localhost");
        client.line();
        // The XOAUTH2 initial response is user, auth=Bearer and the token, separated by \x01 and
        // ended by two. The literal is split because "\x01auth" would otherwise be read as a
        // longer hex escape.
        client.send(tag + " AUTHENTICATE XOAUTH2 " +
                    base64_encode(std::string_view("user=test\x01" "auth=Bearer " + token + "\x01\x01")) + "\r\n");
        auto reply = client.line();
        // A refused token first draws a "+" challenge with error details; an empty line answers
        // it, and the tagged NO follows.
        if (reply.rfind("+", 0) == 0) {  // the error challenge: answered with an empty line
            client.send("\r\n");
            reply = client.line();
        }
        return reply;
    };
    EXPECT_THAT(xoauth2("a1", "token-123"), HasSubstr("a1 OK"));
    EXPECT_THAT(xoauth2("a2", server.password()), HasSubstr("a2 NO"));

    TlsClient client(server.host(), server.imaps_port(), server.ca_cert_path(), "localhost");
    client.line();
    // The OAuth token must not work as a LOGIN password, while the real password still does.
    EXPECT_THAT(client.imap("b1", "LOGIN test token-123").back(), HasSubstr("b1 NO"));
    EXPECT_THAT(client.imap("b2", "LOGIN test secret").back(), HasSubstr("b2 OK"));
}

TEST(PeersSmoke, SmtpSinkOptionsShapeTheExtensions) {
    SmtpSinkOptions options;
    options.auth_mechanisms = {"XOAUTH2"};
    options.oauth_token = "token-123";
    options.smtputf8 = false;
    options.eight_bit_mime = false;
    SmtpSink sink(options);
    TlsClient client(sink.host(), sink.smtps_port(), sink.ca_cert_path(), "localhost");
    ASSERT_TRUE(client.handshake_ok());
    // Reads the 220 greeting so the next reply read is EHLO's.
    client.smtp();
    const auto ehlo = client.smtp("EHLO client.example");
    // Contains checks a whole line: exactly "250-AUTH XOAUTH2", so XOAUTH2 is the only mechanism
    // offered and it is not the last EHLO line.
    EXPECT_THAT(ehlo, Contains("250-AUTH XOAUTH2"));
    EXPECT_THAT(joined(ehlo), AllOf(::testing::Not(HasSubstr("8BITMIME")), ::testing::Not(HasSubstr("SMTPUTF8"))));
    // Split after \x01 for the same reason as in the IMAP XOAUTH2 helper.
    const auto token = base64_encode(std::string_view("user=test\x01" "auth=Bearer token-123\x01\x01"));
    EXPECT_THAT(client.smtp("AUTH XOAUTH2 " + token).back(), HasSubstr("235"));
}

TEST(PeersSmoke, SmtpSinkSavesMessageWithEnvelope) {
    SmtpSink sink;
    TlsClient client(sink.host(), sink.smtps_port(), sink.ca_cert_path(), "localhost");
    ASSERT_TRUE(client.handshake_ok()) << X509_verify_cert_error_string(client.verify_result());
    EXPECT_THAT(client.smtp().back(), HasSubstr("220"));
    EXPECT_THAT(joined(client.smtp("EHLO client.example")), AllOf(HasSubstr("AUTH"), HasSubstr("PLAIN")));
    // AUTH PLAIN is an empty authorization id, NUL, user, NUL, password. std::string("\0", 1) is
    // needed because a plain "\0" literal would make an empty string.
    const std::string plain = std::string("\0", 1) + sink.user() + std::string("\0", 1) + sink.password();
    EXPECT_THAT(client.smtp("AUTH PLAIN " + base64_encode(std::string_view(plain))).back(), HasSubstr("235"));
    EXPECT_THAT(client.smtp("MAIL FROM:<alice@example.com> BODY=8BITMIME").back(), HasSubstr("250"));
    EXPECT_THAT(client.smtp("RCPT TO:<bob@example.com>").back(), HasSubstr("250"));
    // The sink answers this address with 550. Only the accepted recipient must show up in the
    // stored envelope.
    EXPECT_THAT(client.smtp("RCPT TO:<reject-me@example.com>").back(), HasSubstr("550"));
    EXPECT_THAT(client.smtp("DATA").back(), HasSubstr("354"));
    // The line "..leading dot" is sent dot-stuffed, and the lone "." line ends the data. The sink
    // must undo the stuffing and keep neither the extra dot nor the terminator.
    client.send("Subject: hello\r\n\r\n..leading dot\r\nbody\r\n.\r\n");
    EXPECT_THAT(client.smtp().back(), HasSubstr("250"));
    client.smtp("QUIT");

    const auto received = sink.received();
    ASSERT_EQ(received.size(), 1u);
    // The stored message keeps CRLF line ends, has the leading dot restored to one, and has no "."
    // terminator.
    EXPECT_EQ(received[0].raw, "Subject: hello\r\n\r\n.leading dot\r\nbody\r\n");
    const auto& e = received[0].envelope;
    EXPECT_EQ(e.mail_from, "alice@example.com");
    EXPECT_THAT(e.rcpt_tos, ElementsAre("bob@example.com"));
    EXPECT_THAT(e.mail_options, Contains("BODY=8BITMIME"));
    EXPECT_EQ(e.ehlo, "client.example");
    EXPECT_TRUE(e.tls);
    EXPECT_EQ(e.port, sink.smtps_port());
    EXPECT_EQ(e.auth_login, "test");
    EXPECT_EQ(e.auth_mechanism, "PLAIN");

    // The STARTTLS listener must greet in plain text before any TLS starts.
    const auto greeting = read_greeting(sink.host(), sink.starttls_port(), std::chrono::seconds(5));
    ASSERT_TRUE(greeting);
    EXPECT_THAT(*greeting, HasSubstr("220"));
}

// A process that is still a live process (not gone, not a zombie).
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close_paren = line.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] != 'Z';
}

// Dovecot's child processes carry the instance name in their titles.
bool any_process_named(const std::string& needle) {
    // Scans the cmdline of every /proc entry. Entries that are not processes, or that vanish
    // during the scan, read as empty and never match.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream cmdline(entry.path() / "cmdline");
        std::stringstream text;
        text << cmdline.rdbuf();
        if (text.str().find(needle) != std::string::npos) return true;
    }
    return false;
}

TEST(PeersSmoke, ServersDieWithACrashedTest) {
    test_certificates();  // made here, so the crashing child leaves no certificate folder behind
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child starts both servers, reports their pids, the IMAPS port and both root directories
    // through the pipe, then exits without running destructors.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        try {
            DovecotServer server;
            SmtpSink sink;
            const auto report = std::to_string(server.pid()) + " " + std::to_string(sink.pid()) + " " +
                                std::to_string(server.imaps_port()) + " " + server.root_dir().string() + " " +
                                sink.root_dir().string() + "\n";
            // The write result is not checked; the parent finds a short report when it parses it.
            [[maybe_unused]] auto n = write(fds[1], report.data(), report.size());
            _exit(1);  // like a crash: no destructor runs, the servers must go by themselves
        } catch (...) {
            _exit(2);
        }
    }
    // The parent closes its own write end, so read sees EOF once the child exits; otherwise the
    // loop below would block forever.
    close(fds[1]);
    std::string report;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // Reaps the child so it does not linger as a zombie; its exit status is not checked.
    waitpid(child, nullptr, 0);
    std::istringstream in(report);
    pid_t dovecot = 0, sink = 0;
    int port = 0;
    std::string dovecot_root, sink_root;
    // Five whitespace-separated fields in the order the child wrote them; a child that failed with
    // _exit(2) wrote nothing.
    ASSERT_TRUE(in >> dovecot >> sink >> port >> dovecot_root >> sink_root) << "the child did not start both servers";
    // Removes both server root directories when the test leaves by any path, including an early
    // return after a failed assertion; removal errors are ignored.
    struct RemoveAtEnd {
        std::vector<std::string> dirs;
        ~RemoveAtEnd() {
            std::error_code ec;
            for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
        }
    } cleanup{{dovecot_root, sink_root}};
    // The needle searched for is built from the IMAPS port: port 10993 gives "pelso-test-10993".
    const auto instance = "pelso-test-" + std::to_string(port);
    // Polls every 20 ms for up to 20 s until both pids and every named child process are gone,
    // then asserts the final state.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((alive(dovecot) || alive(sink) || any_process_named(instance)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(dovecot));
    EXPECT_FALSE(alive(sink));
    EXPECT_FALSE(any_process_named(instance));
}

}  // namespace
}  // namespace pelso::test
