#pragma once

#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::test {

// How the server lays out the user's mailboxes.
enum class DovecotMailboxes {
    // Sent, Drafts, Archive, Trash and Junk, each with its special-use attribute, "/" as separator.
    Standard,
    // As many providers name them: Sent, Drafts, Archive, Junk (\Junk) and "Deleted Items" (\Trash);
    // no "Trash" and no "Spam".
    ProviderNames,
    // Everything under the personal namespace "INBOX." with "." as separator (INBOX.Sent, INBOX.Drafts,
    // INBOX.Trash) and no special-use attribute, as Courier keeps them. Mailbox names given to the
    // helpers are then full names ("INBOX.Sent").
    PersonalNamespace,
};

struct DovecotOptions {
    DovecotMailboxes mailboxes = DovecotMailboxes::Standard;
    ServerCertificate certificate = ServerCertificate::Localhost;
    // When set, AUTHENTICATE XOAUTH2 and OAUTHBEARER are offered and accept this bearer token for the
    // user (the password is not accepted as a token).
    std::string oauth_token;
};

struct MailboxStatus {
    std::uint32_t messages = 0;
    std::uint32_t recent = 0;
    std::uint32_t unseen = 0;
    std::uint32_t uid_next = 0;
    std::uint32_t uid_validity = 0;
    std::uint64_t highest_modseq = 0;
};

// One message as the server holds it.
struct ServerMessage {
    std::uint32_t uid = 0;
    std::vector<std::string> flags;  // system flags and keywords as IMAP shows them, without \Recent
};

struct AppendOptions {
    // System flags (\Seen, \Answered, \Flagged, \Deleted, \Draft) and keywords ($Label1, ...).
    std::vector<std::string> flags;
    // INTERNALDATE; the time of the append when absent.
    std::optional<std::chrono::system_clock::time_point> internal_date;
};

// A private Dovecot 2.3 on 127.0.0.1, started for one test and stopped with it: an implicit-TLS port and
// a plain port offering STARTTLS, user "test" with password "secret", special-use mailboxes Sent, Drafts,
// Archive, Trash and Junk, Maildir storage under root_dir(). Its capabilities include IDLE, UIDPLUS, MOVE,
// CONDSTORE, QRESYNC, SPECIAL-USE and LITERAL+. Failed logins are answered at once (no delay, no penalty).
// Mailbox names are given in UTF-8 with "/" as the separator, as doveadm takes them.
// Every helper throws pelso::Error, with the failing command's stderr in its chain. Helpers may be called
// from any thread, also while clients are connected (an IDLE session sees appended messages).
// Create it on the test's own thread: the server is killed when the creating thread ends (see ChildProcess).
class DovecotServer {
public:
    explicit DovecotServer(DovecotOptions options = {});
    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    const std::string& host() const { return host_; }  // "127.0.0.1"
    std::uint16_t imaps_port() const { return imaps_port_.port(); }
    std::uint16_t imap_port() const { return imap_port_.port(); }  // plain, offers STARTTLS
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    const std::string& oauth_token() const { return options_.oauth_token; }
    const std::filesystem::path& ca_cert_path() const { return test_certificates().ca_cert; }
    const std::filesystem::path& root_dir() const { return root_.path(); }
    std::filesystem::path config_path() const { return root_.path() / "dovecot.conf"; }
    std::filesystem::path log_path() const { return root_.path() / "dovecot.log"; }
    // The user's Maildir; it is also INBOX's folder.
    std::filesystem::path maildir() const { return root_.path() / "home" / "test" / "Maildir"; }
    // The folder holding `mailbox`'s cur/, new/ and tmp/.
    std::filesystem::path mailbox_dir(const std::string& mailbox) const;
    pid_t pid() const { return process_->pid(); }

    // Runs `doveadm -c <config> ARGS...` (add "-u", user() for mail commands); returns its stdout.
    std::string doveadm(const std::vector<std::string>& args, std::string_view input = {}) const;

    void create_mailbox(const std::string& name, bool subscribe = true);
    // Deletes the mailbox, its messages and its children.
    void delete_mailbox(const std::string& name);

    // Writes the message into the Maildir and makes Dovecot take it in; returns its UID.
    std::uint32_t append_message(const std::string& mailbox, std::string_view raw, const AppendOptions& options = {});
    // The fast path for many messages: one Maildir write each and one resync for all. Returns the UIDs
    // in the order given.
    std::vector<std::uint32_t> append_messages(const std::string& mailbox, const std::vector<std::string>& raws,
                                               const AppendOptions& options = {});
    // Bulk-loads `count` messages made by make_test_message(first_index + i); returns their UIDs.
    std::vector<std::uint32_t> load_messages(const std::string& mailbox, std::size_t count, std::size_t first_index = 0);

    // Flags take the IMAP forms ("\\Seen", "$Label1"); `uid_set` is an IMAP set ("1:3,7").
    void add_flags(const std::string& mailbox, const std::string& uid_set, const std::vector<std::string>& flags);
    void remove_flags(const std::string& mailbox, const std::string& uid_set, const std::vector<std::string>& flags);
    void expunge(const std::string& mailbox, const std::string& uid_set);

    MailboxStatus status(const std::string& mailbox) const;
    std::vector<ServerMessage> messages(const std::string& mailbox) const;  // in UID order
    // The message's bytes exactly as stored.
    std::string fetch_raw(const std::string& mailbox, std::uint32_t uid) const;

    // Gives the mailbox a new UIDVALIDITY (`new_value`, else the current one + 1) as a server does when a
    // mailbox is recreated: its messages stay, with new UIDs from the old UIDNEXT on. Returns the new value.
    std::uint32_t change_uid_validity(const std::string& mailbox, std::optional<std::uint32_t> new_value = {});

    // Stops the server (connections drop, new ones are refused) and starts it again on the same ports,
    // with the mail kept: an outage as a client sees it.
    void stop();
    void restart();

private:
    void start();
    std::vector<std::uint32_t> append_generated(const std::string& mailbox, std::size_t count,
                                                const std::function<std::string(std::size_t)>& message,
                                                const AppendOptions& options);

    DovecotOptions options_;
    std::string host_ = "127.0.0.1";
    std::string user_ = "test";
    std::string password_ = "secret";
    TempDir root_;
    ReservedPort imap_port_;
    ReservedPort imaps_port_;
    std::unique_ptr<ChildProcess> process_;
    std::atomic<std::uint64_t> file_counter_{0};
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::filesystem::path> mailbox_dirs_;
};

// A small plain-text message with fixed, index-derived fields: Subject "Test message <index>",
// Message-ID <test-<index>@pelso.test>, From sender<index % 50>@example.com, To test@localhost.
std::string make_test_message(std::size_t index);

}  // namespace pelso::test
