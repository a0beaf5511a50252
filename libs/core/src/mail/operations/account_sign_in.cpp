/*
 * Checks that a password works for an account by signing in over IMAP and, when an SMTP host is
 * set, over SMTP, then logging out. Each failure is caught and thrown again as one Error whose
 * message holds the whole chain. IMAP is checked first, and an IMAP failure ends the check before
 * SMTP is tried.
 */
#include "pelso/mail/operations/account_sign_in.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/smtp/client.hpp"

namespace pelso::mail {

namespace {

// The chain flattened into one message: a command shows only the outermost one, and the server's reason
// sits underneath "IMAP authentication rejected".
Error flattened(const Error& e) { return Error(e.full_message(), e.kind()); }

asio::awaitable<void> verify_imap(const MailService& service, const Account& account, const std::string& password) {
    std::optional<Error> failure;
    try {
        imap::ImapClient client = co_await imap::ImapClient::connect(account, service.imap_options());
        co_await client.authenticate(account, password);
        co_await logout_ignoring_outcome(client);
    } catch (const Error& e) {
        failure = flattened(e);
    }
    if (failure) throw *failure;
}

asio::awaitable<void> verify_smtp(const MailService& service, const Account& account, const std::string& password) {
    const SmtpEndpoint endpoint = service.smtp_endpoint(account);
    smtp::SmtpServer server;
    server.host = endpoint.host;
    server.port = endpoint.port;
    server.security = endpoint.security;
    server.tls = endpoint.tls;
    smtp::SmtpCredentials credentials;
    credentials.username = account.auth.username();
    credentials.secret = password;
    // Only PLAIN and LOGIN are offered to the server.
    credentials.mechanisms = {smtp::AuthMechanism::Plain, smtp::AuthMechanism::Login};

    std::optional<Error> failure;
    try {
        auto steps = [&]() -> asio::awaitable<bool> {
            smtp::SmtpClient client = co_await smtp::SmtpClient::connect(server, smtp::default_ehlo_name());
            co_await client.authenticate(credentials);
            co_await client.quit();
            co_return true;
        };
        // `steps` returns true whenever it completes, so a false result can come only from the
        // time limit.
        if (!co_await async::with_timeout(steps(), endpoint.timeout))
            throw Error("SMTP server did not answer in time", ErrorKind::timeout);
    } catch (const Error& e) {
        // Messages that already begin with "SMTP", such as the timeout error above, are kept; any
        // other failure gets the context "SMTP authentication rejected", which names the protocol
        // that failed.
        failure = flattened(e.message().starts_with("SMTP") ? e : e.with_context("SMTP authentication rejected"));
    }
    if (failure) throw *failure;
}

}  // namespace

asio::awaitable<void> verify_account_sign_in(const MailService& service, Account account, std::string password) {
    co_await verify_imap(service, account, password);
    // An empty SMTP host skips the SMTP check.
    if (!account.smtp_host.empty()) co_await verify_smtp(service, account, password);
}

}  // namespace pelso::mail
