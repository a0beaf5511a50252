#pragma once

#include "support/dovecot_server.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::test {

// The IMAP servers other than Dovecot that the tests start: unpacked by scripts/bootstrap from Debian's
// cyrus-imapd and courier-imap (their packages conflict with Dovecot's).
enum class ImapPeerKind {
    // Cyrus IMAP 3.6: "/" separator, no namespace prefix, special-use flags, CONDSTORE and QRESYNC. Needs
    // root (it changes to its own user).
    Cyrus,
    // Courier-IMAP 5.0: every folder under "INBOX." with "." as separator, no special-use flags, no
    // CONDSTORE, no UIDNEXT. The account has INBOX.Sent, INBOX.Drafts and INBOX.Trash. Needs root (its
    // login changes to the mail user, and it runs in mount and PID namespaces of its own).
    Courier,
};

struct ImapPeerOptions {
    // Cyrus only: the account has INBOX alone (else also Sent, Drafts, Trash, Junk and Archive, each with
    // its special-use flag). Courier's account always has the three folders above.
    bool inbox_only = false;
};

// A blocking IMAP session over the plain port, logged in as the peer's user: how the tests write mail
// into a server and look at what it holds, with the server's own commands.
class ImapTestSession {
public:
    ImapTestSession(const std::string& host, std::uint16_t port, const std::string& user, const std::string& password);
    ~ImapTestSession();
    ImapTestSession(const ImapTestSession&) = delete;
    ImapTestSession& operator=(const ImapTestSession&) = delete;

    // Sends one command (without tag and CRLF) and returns its untagged lines, literals inlined after
    // their line; a reply other than OK throws pelso::Error with the tagged line.
    std::vector<std::string> run(const std::string& command);
    // APPEND with the message as a literal; returns the APPENDUID's UID.
    std::uint32_t append(const std::string& mailbox, std::string_view raw, const std::vector<std::string>& flags = {});

private:
    void fill();
    std::string read_line();
    std::string read_bytes(std::size_t n);
    void send(std::string_view data);
    std::vector<std::string> finish(const std::string& tag);

    int fd_ = -1;
    std::string buffer_;
    unsigned next_tag_ = 1;
};

// A private Cyrus or Courier IMAP server on 127.0.0.1, started for one test and stopped with it: an
// implicit-TLS port and a plain port offering STARTTLS, both with the test CA's localhost certificate, user
// "test" with password "secret". Mail is written in and read back through IMAP (session()).
// Create it on the test's own thread: the server is killed when the creating thread ends (see ChildProcess).
class ImapPeerServer {
public:
    explicit ImapPeerServer(ImapPeerKind kind, ImapPeerOptions options = {});
    ~ImapPeerServer();
    ImapPeerServer(const ImapPeerServer&) = delete;
    ImapPeerServer& operator=(const ImapPeerServer&) = delete;

    // Why the peer cannot run on this machine (its server not unpacked, or not root); empty
    // when it can. Tests skip with this text rather than fail on a machine without the set-up.
    static std::string unavailable_reason(ImapPeerKind kind);

    ImapPeerKind kind() const { return kind_; }
    const std::string& host() const { return host_; }  // "127.0.0.1"
    std::uint16_t imaps_port() const { return imaps_port_.port(); }
    std::uint16_t imap_port() const { return imap_port_.port(); }  // plain, offers STARTTLS
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    const std::filesystem::path& ca_cert_path() const { return test_certificates().ca_cert; }
    const std::filesystem::path& root_dir() const { return root_.path(); }
    // The server's name for a standard folder: "Sent" on Cyrus, "INBOX.Sent" on Courier.
    std::string folder(const std::string& name) const;

    // A new session logged in over the plain port.
    std::unique_ptr<ImapTestSession> session() const;
    // One-off helpers, each in a session of its own.
    std::uint32_t append_message(const std::string& mailbox, std::string_view raw,
                                 const std::vector<std::string>& flags = {}) const;
    std::vector<std::uint32_t> load_messages(const std::string& mailbox, std::size_t count,
                                             std::size_t first_index = 0) const;
    std::vector<std::string> mailboxes() const;                         // LIST "" "*", names as sent
    std::vector<ServerMessage> messages(const std::string& mailbox) const;  // in UID order

private:
    void start();

    ImapPeerKind kind_;
    ImapPeerOptions options_;
    std::string host_ = "127.0.0.1";
    std::string user_ = "test";
    std::string password_ = "secret";
    TempDir root_;
    ReservedPort imap_port_;
    ReservedPort imaps_port_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace pelso::test
