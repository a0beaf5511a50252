/*
 * Sends a composed message over SMTP, then files a copy in the account's Sent mailbox over IMAP.
 * The message is built on a blocking job. Connect, authentication, MAIL FROM, each RCPT TO and
 * DATA then run in order against one deadline taken from the endpoint's timeout, and a timeout
 * there means the message was not submitted. Once the data is being handed over, failures are
 * reported as uncertain delivery instead. A Sent copy that cannot be filed is kept on the receipt
 * without undoing the send: send() turns it into an exception, while deliver() leaves it to the
 * caller.
 */
#include "pelso/mail/service.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/support/log.hpp"

#include "mail/imap/client_internal.hpp"

#include <functional>

namespace pelso::mail {

namespace {

using Clock = std::chrono::steady_clock;

// Timeouts before the data phase carry this text, so a caller can tell the message was not
// submitted.
constexpr std::string_view kTimedOutBefore = "SMTP send timed out before message submission";
// Added as context to any failure other than a refusal while the data is being sent, since the
// server may already hold the message.
constexpr std::string_view kUncertain =
    "SMTP final delivery status was not received after message submission; delivery may be uncertain";
// A deadline that runs out at or during the data phase; unlike kTimedOutBefore, the message may
// already be with the server.
constexpr std::string_view kTimedOutAfter =
    "SMTP final delivery status timed out after message submission; delivery may be uncertain";
// Context for a failed Sent copy after an accepted send; it goes on the receipt, not out as the
// send's failure.
constexpr std::string_view kNotSaved = "message was sent, but it could not be saved in the account's Sent folder";

// Time still left for a step before the data; a deadline already 1 ms past throws the
// before-submission timeout instead of returning a non-positive duration.
Clock::duration remaining(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) throw Error(std::string(kTimedOutBefore), ErrorKind::timeout);
    return left;
}

// One SMTP step before the message data, against the send's deadline.
asio::awaitable<void> smtp_before_data(Clock::time_point deadline, asio::awaitable<void> step) {
    const auto left = remaining(deadline);
    // with_timeout yields false when the step did not finish within what is left of the deadline.
    const bool finished = co_await async::with_timeout(std::move(step), left);
    if (!finished) throw Error(std::string(kTimedOutBefore), ErrorKind::timeout);
}

// The connection counts against the same deadline as the later steps, so a slow connect leaves
// less time for authentication and the envelope.
asio::awaitable<smtp::SmtpClient> smtp_connect_before_data(Clock::time_point deadline, smtp::SmtpServer server) {
    const auto left = remaining(deadline);
    std::optional<smtp::SmtpClient> client =
        co_await async::with_timeout(smtp::SmtpClient::connect(std::move(server), smtp::default_ehlo_name()), left);
    if (!client) throw Error(std::string(kTimedOutBefore), ErrorKind::timeout);
    co_return std::move(*client);
}

// The message data and its final reply. Only a refusal by the server says for sure that nothing was
// delivered; any other failure leaves the outcome open.
asio::awaitable<smtp::SmtpReply> send_smtp_raw(smtp::SmtpClient& client, const mime::FormattedMessage* formatted,
                                               Clock::time_point deadline) {
    // Checked here instead of with remaining(), because this point follows an accepted DATA
    // command and a spent deadline must carry the after-submission text.
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) throw Error(std::string(kTimedOutAfter), ErrorKind::timeout);
    std::optional<smtp::SmtpReply> reply;
    try {
        reply = co_await async::with_timeout(client.send_message_data(formatted), left);
    } catch (...) {
        // Any exception is first turned into an Error so its kind can be read; a refusal is
        // rethrown as it is, and everything else gets the uncertain-delivery context.
        Error e = current_exception_as_error();
        if (e.is(ErrorKind::refused)) throw e;
        throw std::move(e).with_context(std::string(kUncertain));
    }
    if (!reply) throw Error(std::string(kTimedOutAfter), ErrorKind::timeout);
    co_return std::move(*reply);
}

// True when any byte has the high bit set, which every UTF-8 multi-byte sequence has; it decides
// whether the envelope needs SMTPUTF8.
bool has_non_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return true;
    return false;
}

// OAuth2 accounts offer only XOAUTH2 with the token as secret; every other account offers PLAIN
// and LOGIN with the password.
smtp::SmtpCredentials smtp_credentials(const Account& account, std::string secret) {
    smtp::SmtpCredentials c;
    c.username = account.auth.username();
    c.secret = std::move(secret);
    if (std::holds_alternative<AccountAuth::OAuth2>(account.auth.method)) c.mechanisms = {smtp::AuthMechanism::XOAuth2};
    else c.mechanisms = {smtp::AuthMechanism::Plain, smtp::AuthMechanism::Login};
    return c;
}

}  // namespace

// Host, port and security come from the account, while TLS settings and the timeout come from the
// service's SMTP options; resolve is not set here.
SmtpEndpoint MailService::smtp_endpoint(const Account& account) const {
    SmtpEndpoint endpoint;
    endpoint.host = account.smtp_host;
    endpoint.tls = smtp_options_.tls;
    endpoint.port = account.smtp_port;
    endpoint.security = account.smtp_security;
    endpoint.timeout = smtp_options_.timeout;
    return endpoint;
}

// Looks up the account's secret and delegates; the send's deadline only starts after the message
// has been built.
asio::awaitable<std::string> MailService::send(Account account, mime::ComposeMessage message) const {
    std::string password = co_await secret(account);
    SmtpEndpoint endpoint = smtp_endpoint(account);
    co_return co_await send_with_smtp_endpoint(std::move(account), std::move(message), std::move(password),
                                               std::move(endpoint));
}

// Unlike deliver, a Sent-copy failure becomes this call's exception even though the server
// accepted the message; the reply text is returned only when both succeed.
asio::awaitable<std::string> MailService::send_with_smtp_endpoint(Account account, mime::ComposeMessage message,
                                                                  std::string secret, SmtpEndpoint endpoint) const {
    SendReceipt receipt =
        co_await deliver_with_smtp_endpoint(std::move(account), std::move(message), std::move(secret), std::move(endpoint));
    if (receipt.sent_copy_failure) throw std::move(*receipt.sent_copy_failure);
    co_return std::move(receipt.reply);
}

// The receipt form, for a caller that must tell an accepted send from an unsaved copy by reading
// sent_copy_failure itself.
asio::awaitable<SendReceipt> MailService::deliver(Account account, mime::ComposeMessage message) const {
    std::string password = co_await secret(account);
    SmtpEndpoint endpoint = smtp_endpoint(account);
    co_return co_await deliver_with_smtp_endpoint(std::move(account), std::move(message), std::move(password),
                                                  std::move(endpoint));
}

asio::awaitable<SendReceipt> MailService::deliver_with_smtp_endpoint(Account account, mime::ComposeMessage message,
                                                                    std::string secret, SmtpEndpoint endpoint) const {
    // Large attachments make building a blocking job. The built message takes the attachments' contents
    // over: the data are submitted and filed from that one copy.
    auto build = [&account, &message] { return mime::build_compose_message(account, std::move(message)); };
    // The message is moved into the build job, so it must not be read after this line.
    mime::BuiltMessage built = co_await async::run_blocking(build);

    // One deadline covers connect, authentication, envelope, data and QUIT: with a 30 s timeout
    // and 10 s spent connecting, every later step shares the remaining 20 s.
    const Clock::time_point deadline = Clock::now() + endpoint.timeout;
    smtp::SmtpReply reply;
    {
        smtp::SmtpServer server;
        server.host = endpoint.host;
        server.port = endpoint.port;
        server.security = endpoint.security;
        server.tls = endpoint.tls;
        server.resolve = endpoint.resolve;
        // The SMTP client lives only in this block, so it is destroyed before the Sent copy is
        // filed.
        smtp::SmtpClient client = co_await smtp_connect_before_data(deadline, std::move(server));
        // Refused before anything is uploaded: the server would only refuse it after the whole data.
        if (auto limit = client.extensions().max_size; limit && *limit > 0 && built.formatted.size() > *limit)
            throw Error("message is larger than the SMTP server accepts (" + std::to_string(built.formatted.size()) +
                            " bytes, its limit is " + std::to_string(*limit) + ")",
                        ErrorKind::budget);
        // The secret is copied rather than moved because the IMAP append after the send still
        // needs it.
        smtp::SmtpCredentials credentials = smtp_credentials(account, secret);
        co_await smtp_before_data(deadline, client.authenticate(std::move(credentials)));

        std::vector<std::string> parameters;
        // The envelope needs SMTPUTF8 when the sender or any recipient has a non-ASCII byte.
        bool utf8_envelope = has_non_ascii(built.envelope.from);
        for (const auto& r : built.envelope.to) utf8_envelope = utf8_envelope || has_non_ascii(r);
        // A server without the extension fails the send locally, before MAIL FROM is sent.
        if (utf8_envelope) {
            if (!client.extensions().smtputf8)
                throw Error("Envelope contains non-ascii chars but server does not support SMTPUTF8",
                            ErrorKind::invalid_input);
            parameters.push_back("SMTPUTF8");
        }
        // A body with non-ASCII bytes is declared as 8BITMIME; both parameters go on the one MAIL
        // FROM.
        if (built.formatted.has_non_ascii()) {
            if (!client.extensions().eight_bit_mime)
                throw Error("Message contains non-ascii chars but server does not support 8BITMIME",
                            ErrorKind::invalid_input);
            parameters.push_back("BODY=8BITMIME");
        }
        co_await smtp_before_data(deadline, client.mail_from(built.envelope.from, std::move(parameters)));
        // Each recipient is a separate RCPT TO, each given only the time still left.
        for (const auto& recipient : built.envelope.to) co_await smtp_before_data(deadline, client.rcpt_to(recipient));
        co_await smtp_before_data(deadline, client.data());
        // From here on a failure means uncertain delivery; the reply is the server's final answer
        // to the data.
        reply = co_await send_smtp_raw(client, &built.formatted, deadline);
        // The message is accepted: the session ends as the server expects, within what is left of the
        // send's time (a QUIT that is not answered leaves the outcome as it is).
        if (auto left = deadline - Clock::now(); left > Clock::duration::zero())
            co_await async::with_timeout(client.quit(), left);
    }
    spdlog::debug("SMTP message accepted");

    SendReceipt receipt;
    receipt.reply = reply.text();
    // The IMAP copy is appended only for accounts that smtp_saves_sent_copy rejects.
    if (!imap::smtp_saves_sent_copy(account)) {
        try {
            co_await append_sent_copy(account, std::move(secret), &built.formatted);
        } catch (...) {
            // Any failure of the copy, timeout included, is kept on the receipt with kNotSaved as
            // context, and the send is still returned as done.
            receipt.sent_copy_failure = current_exception_as_error().with_context(std::string(kNotSaved));
        }
    }
    co_return receipt;
}

// A separate IMAP session, authenticated with the same secret as the SMTP login and used only for
// this append.
asio::awaitable<void> MailService::append_sent_copy(Account account, std::string secret,
                                                    const mime::FormattedMessage* formatted) const {
    imap::ImapClient client = co_await imap::ImapClient::connect(account, imap_options_);
    co_await client.authenticate(account, secret);
    // Without a listing the account's own or the default name is used.
    std::function<asio::awaitable<imap::ImapClient>()> reopen =
        [this, &account, &secret]() -> asio::awaitable<imap::ImapClient> {
        imap::ImapClient fresh = co_await imap::ImapClient::connect(account, imap_options_);
        co_await fresh.authenticate(account, secret);
        co_return fresh;
    };
    // reopen captures account and secret by reference, which holds because it is only called
    // inside this coroutine.
    std::vector<std::string> listing = co_await imap::list_all_mailboxes_or_reopen(client, reopen);
    std::string mailbox = imap::sent_mailbox(account, listing);
    // The append has its own fixed timeout, independent of the SMTP deadline.
    if (!co_await async::with_timeout(imap::append_inner(client, std::move(mailbox), formatted),
                                      kSentCopyAppendTimeout))
        throw Error("IMAP APPEND timed out", ErrorKind::timeout);
    // Reached only after a successful append; a timeout throws past it and the session is not
    // logged out.
    co_await logout_ignoring_outcome(client);
}

}  // namespace pelso::mail
