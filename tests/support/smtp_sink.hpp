#pragma once

#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelso::test {

struct SmtpSinkOptions {
    ServerCertificate certificate = ServerCertificate::Localhost;
    // Offered after TLS, out of "PLAIN", "LOGIN" and "XOAUTH2".
    std::vector<std::string> auth_mechanisms{"PLAIN", "LOGIN"};
    // The bearer token XOAUTH2 accepts for the user; needed when XOAUTH2 is offered.
    std::string oauth_token;
    bool smtputf8 = true;
    bool eight_bit_mime = true;
    // The SIZE the sink offers and enforces; 0 keeps aiosmtpd's own 32 MiB.
    std::size_t max_message_bytes = 0;
};

// The envelope of one accepted message, as the sink saw it.
struct SmtpEnvelope {
    std::string mail_from;
    std::vector<std::string> rcpt_tos;
    std::vector<std::string> mail_options;  // upper-cased, e.g. "BODY=8BITMIME", "SMTPUTF8", "SIZE=123"
    std::vector<std::string> rcpt_options;
    bool smtputf8 = false;
    std::string ehlo;  // the name the client gave in its last EHLO
    bool tls = false;
    std::uint16_t port = 0;  // the listener it arrived on
    std::optional<std::string> auth_login;
    std::optional<std::string> auth_mechanism;
};

struct ReceivedMessage {
    std::string raw;  // the message bytes as received, dot-stuffing undone
    SmtpEnvelope envelope;
};

// A real SMTP server (python3-aiosmtpd) on 127.0.0.1 for one test: a submission port that requires
// STARTTLS before AUTH and an implicit-TLS port, both requiring AUTH as "test" / "secret".
// Recipients whose local part starts with "reject" get 550 at RCPT, "tempfail" 451 at RCPT; a message
// with a recipient whose local part starts with "faildata" gets 554 after its data and is not kept.
// A message is saved before the sink answers its data, so received() shows it once the client has the
// reply. Create it on the test's own thread (see ChildProcess).
class SmtpSink {
public:
    explicit SmtpSink(SmtpSinkOptions options = {});
    ~SmtpSink();
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    const std::string& host() const { return host_; }  // "127.0.0.1"
    std::uint16_t starttls_port() const { return starttls_port_.port(); }
    std::uint16_t smtps_port() const { return smtps_port_.port(); }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    const std::string& oauth_token() const { return options_.oauth_token; }
    const std::filesystem::path& ca_cert_path() const { return test_certificates().ca_cert; }
    const std::filesystem::path& root_dir() const { return root_.path(); }
    std::filesystem::path out_dir() const { return root_.path() / "out"; }
    pid_t pid() const { return process_->pid(); }

    // Every message accepted so far, in arrival order.
    std::vector<ReceivedMessage> received() const;
    // How many sessions ended with QUIT so far (the sink records one before it answers 221).
    std::size_t quit_count() const;

private:
    void start();

    SmtpSinkOptions options_;
    std::string host_ = "127.0.0.1";
    std::string user_ = "test";
    std::string password_ = "secret";
    TempDir root_;
    ReservedPort starttls_port_;
    ReservedPort smtps_port_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace pelso::test
