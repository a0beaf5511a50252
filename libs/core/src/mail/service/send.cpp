#include "pelso/mail/service.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/support/log.hpp"

#include "mail/imap/client_internal.hpp"

#include <functional>

namespace pelso::mail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimedOutBefore = "SMTP send timed out before message submission";
constexpr std::string_view kUncertain =
    "SMTP final delivery status was not received after message submission; delivery may be uncertain";
constexpr std::string_view kTimedOutAfter =
    "SMTP final delivery status timed out after message submission; delivery may be uncertain";
constexpr std::string_view kNotSaved = "message was sent, but it could not be saved in the account's Sent folder";

Clock::duration remaining(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) throw Error(std::string(kTimedOutBefore), ErrorKind::timeout);
    return left;
}

// One SMTP step before the message data, against the send's deadline.
asio::awaitable<void> smtp_before_data(Clock::time_point deadline, asio::awaitable<void> step) {
    const auto left = remaining(deadline);
    const bool finished = co_await async::with_timeout(std::move(step), left);
    if (!finished) throw Error(std::string(kTimedOutBefore), ErrorKind::timeout);
}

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
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) throw Error(std::string(kTimedOutAfter), ErrorKind::timeout);
    std::optional<smtp::SmtpReply> reply;
    try {
        reply = co_await async::with_timeout(client.send_message_data(formatted), left);
    } catch (...) {
        Error e = current_exception_as_error();
        if (e.is(ErrorKind::refused)) throw e;
        throw std::move(e).with_context(std::string(kUncertain));
    }
    if (!reply) throw Error(std::string(kTimedOutAfter), ErrorKind::timeout);
    co_return std::move(*reply);
}

bool has_non_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return true;
    return false;
}

smtp::SmtpCredentials smtp_credentials(const Account& account, std::string secret) {
    smtp::SmtpCredentials c;
    c.username = account.auth.username();
    c.secret = std::move(secret);
    if (std::holds_alternative<AccountAuth::OAuth2>(account.auth.method)) c.mechanisms = {smtp::AuthMechanism::XOAuth2};
    else c.mechanisms = {smtp::AuthMechanism::Plain, smtp::AuthMechanism::Login};
    return c;
}

}  // namespace

SmtpEndpoint MailService::smtp_endpoint(const Account& account) const {
    SmtpEndpoint endpoint;
    endpoint.host = account.smtp_host;
    endpoint.tls = smtp_options_.tls;
    endpoint.port = account.smtp_port;
    endpoint.security = account.smtp_security;
    endpoint.timeout = smtp_options_.timeout;
    return endpoint;
}

asio::awaitable<std::string> MailService::send(Account account, mime::ComposeMessage message) const {
    std::string password = co_await secret(account);
    SmtpEndpoint endpoint = smtp_endpoint(account);
    co_return co_await send_with_smtp_endpoint(std::move(account), std::move(message), std::move(password),
                                               std::move(endpoint));
}

asio::awaitable<std::string> MailService::send_with_smtp_endpoint(Account account, mime::ComposeMessage message,
                                                                  std::string secret, SmtpEndpoint endpoint) const {
    SendReceipt receipt =
        co_await deliver_with_smtp_endpoint(std::move(account), std::move(message), std::move(secret), std::move(endpoint));
    if (receipt.sent_copy_failure) throw std::move(*receipt.sent_copy_failure);
    co_return std::move(receipt.reply);
}

asio::awaitable<SendReceipt> MailService::deliver(Account account, mime::ComposeMessage message) const {
    std::string password = co_await secret(account);
    SmtpEndpoint endpoint = smtp_endpoint(account);
    co_return co_await deliver_with_smtp_endpoint(std::move(account), std::move(message), std::move(password),
                                                  std::move(endpoint));
}

asio::awaitable<SendReceipt> MailService::deliver_with_smtp_endpoint(Account account, mime::ComposeMessage message,
                                                                    std::string secret, SmtpEndpoint endpoint) const {
    const std::string subject = message.subject;
    // Large attachments make building a blocking job. The built message takes the attachments' contents
    // over: the data are submitted and filed from that one copy.
    auto build = [&account, &message] { return mime::build_compose_message(account, std::move(message)); };
    mime::BuiltMessage built = co_await async::run_blocking(build);

    // The durable record of this send, written before anything leaves: a process killed before the
    // message's fate is settled leaves it for the next start (settle_outgoing_message).
    OutgoingMessage record;
    record.id = Uuid::new_v4().to_string();
    record.account_id = account.id;
    record.state = std::string(kOutgoingPending);
    record.message_id = built.message_id;
    record.subject = subject;
    record.created_at = now_utc();
    const Store store = store_;
    auto write_record = [&store, &record, &built] {
        record.raw = built.formatted.to_string();
        store.record_outgoing_message(record);
        record.raw.clear();
    };
    co_await async::run_blocking(write_record);
    // Whatever ends this call, this process no longer works on the record: what is left of it is the next
    // start's.
    struct Release {
        const Store& store;
        const std::string& id;
        ~Release() { store.release_outgoing_message(id); }
    } release{store, record.id};
    const std::string record_id = record.id;
    auto set_state = [&store, &record_id](std::string_view state) -> asio::awaitable<void> {
        auto write = [&store, &record_id, state] { store.set_outgoing_message_state(record_id, state); };
        co_await async::run_blocking(write);
    };
    // The test seam: a throw from it leaves the record as the process dying there would.
    bool dying = false;
    auto reached = [this, &dying](std::string_view stage) {
        if (!smtp_options_.after_stage) return;
        dying = true;
        smtp_options_.after_stage(stage);
        dying = false;
    };

    // Recorded as soon as the server has accepted the message, before anything else can go wrong.
    auto record_delivered = [&set_state]() -> asio::awaitable<void> {
        std::optional<Error> state_failure;
        try {
            co_await set_state(kOutgoingDelivered);
        } catch (...) {
            state_failure = current_exception_as_error();
        }
        // Still "submitting": the next start looks for the copy in Sent before it files anything.
        if (state_failure)
            spdlog::warn("could not record a delivered message error={}", state_failure->full_message());
    };

    smtp::SmtpReply reply;
    std::optional<Error> smtp_failure;
    bool accepted = false;
    try {
        const Clock::time_point deadline = Clock::now() + endpoint.timeout;
        smtp::SmtpServer server;
        server.host = endpoint.host;
        server.port = endpoint.port;
        server.security = endpoint.security;
        server.tls = endpoint.tls;
        server.resolve = endpoint.resolve;
        smtp::SmtpClient client = co_await smtp_connect_before_data(deadline, std::move(server));
        // Refused before anything is uploaded: the server would only refuse it after the whole data.
        if (auto limit = client.extensions().max_size; limit && *limit > 0 && built.formatted.size() > *limit)
            throw Error("message is larger than the SMTP server accepts (" + std::to_string(built.formatted.size()) +
                            " bytes, its limit is " + std::to_string(*limit) + ")",
                        ErrorKind::budget);
        smtp::SmtpCredentials credentials = smtp_credentials(account, secret);
        co_await smtp_before_data(deadline, client.authenticate(std::move(credentials)));

        std::vector<std::string> parameters;
        bool utf8_envelope = has_non_ascii(built.envelope.from);
        for (const auto& r : built.envelope.to) utf8_envelope = utf8_envelope || has_non_ascii(r);
        if (utf8_envelope) {
            if (!client.extensions().smtputf8)
                throw Error("Envelope contains non-ascii chars but server does not support SMTPUTF8",
                            ErrorKind::invalid_input);
            parameters.push_back("SMTPUTF8");
        }
        if (built.formatted.has_non_ascii()) {
            if (!client.extensions().eight_bit_mime)
                throw Error("Message contains non-ascii chars but server does not support 8BITMIME",
                            ErrorKind::invalid_input);
            parameters.push_back("BODY=8BITMIME");
        }
        co_await smtp_before_data(deadline, client.mail_from(built.envelope.from, std::move(parameters)));
        for (const auto& recipient : built.envelope.to) co_await smtp_before_data(deadline, client.rcpt_to(recipient));
        co_await smtp_before_data(deadline, client.data());
        // From the first byte of the data until the server's answer, nobody knows whether it is delivered.
        co_await set_state(kOutgoingSubmitting);
        reached(kOutgoingSubmitting);
        reply = co_await send_smtp_raw(client, &built.formatted, deadline);
        accepted = true;
        co_await record_delivered();
        // The message is accepted: the session ends as the server expects, within what is left of the
        // send's time (a QUIT that is not answered leaves the outcome as it is).
        if (auto left = deadline - Clock::now(); left > Clock::duration::zero())
            co_await async::with_timeout(client.quit(), left);
    } catch (...) {
        if (dying) throw;
        // After the server's acceptance nothing undoes the delivery.
        if (!accepted) smtp_failure = current_exception_as_error();
        else
            spdlog::debug("SMTP session ended badly after delivery error={}",
                          current_exception_as_error().message());
    }
    if (smtp_failure) {
        // Not delivered, or the person is told here that delivery is uncertain: the record has served.
        std::optional<Error> forget_failure;
        try {
            auto forget = [&store, &record_id] { store.delete_outgoing_message(record_id); };
            co_await async::run_blocking(forget);
        } catch (...) {
            forget_failure = current_exception_as_error();
        }
        if (forget_failure)
            spdlog::warn("could not delete the record of a failed send error={}", forget_failure->full_message());
        throw *smtp_failure;
    }
    spdlog::debug("SMTP message accepted");
    reached(kOutgoingDelivered);

    SendReceipt receipt;
    receipt.reply = reply.text();
    if (!imap::smtp_saves_sent_copy(account)) {
        try {
            co_await append_sent_copy(account, std::move(secret), &built.formatted);
        } catch (...) {
            receipt.sent_copy_failure = current_exception_as_error().with_context(std::string(kNotSaved));
        }
    }
    // A copy that could not be filed keeps the record: the next start files it.
    if (!receipt.sent_copy_failure) {
        std::optional<Error> forget_failure;
        try {
            auto forget = [&store, &record_id] { store.delete_outgoing_message(record_id); };
            co_await async::run_blocking(forget);
        } catch (...) {
            forget_failure = current_exception_as_error();
        }
        if (forget_failure)
            spdlog::warn("could not delete the record of a filed message error={}", forget_failure->full_message());
    }
    co_return receipt;
}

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
    imap::MailboxListing listing = co_await imap::mailbox_listing_or_reopen(client, imap::family_plans(account, "Sent"), reopen);
    std::string mailbox = imap::sent_mailbox(account, listing);
    if (!co_await async::with_timeout(imap::append_inner(client, std::move(mailbox), formatted),
                                      kSentCopyAppendTimeout))
        throw Error("IMAP APPEND timed out", ErrorKind::timeout);
    co_await logout_ignoring_outcome(client);
}

}  // namespace pelso::mail
