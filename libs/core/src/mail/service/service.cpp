/*
 * Opens authenticated IMAP sessions for an account and holds the DKIM verifier the service hands
 * out. The verifier lives in a shared holder with a once-flag: the first read of authenticator()
 * builds the system-resolver verifier, unless set_authenticator has already put in a holder whose
 * flag is spent. open_session reads the secret on the blocking pool, then connects, then
 * authenticates, in that order.
 */
#include "pelso/mail/service.hpp"

namespace pelso::mail {

// Only Error is caught; an exception of any other type still leaves this coroutine.
asio::awaitable<void> logout_ignoring_outcome(imap::ImapClient& client) {
    try {
        co_await client.command("LOGOUT");
    } catch (const Error&) {
        // The operation's own result stands whatever LOGOUT brings.
    }
}

MailService::MailService(Store store)
    : authenticator_(std::make_shared<LazyAuthenticator>()),
      credentials_(store, std::string(secrets::APPLICATION_IDENTIFIER)),
      store_(std::move(store)) {}

const std::optional<DkimVerifier>& MailService::authenticator() const {
    // call_once builds the system verifier at most once per holder; a reader arriving during the
    // build waits for it to finish.
    std::call_once(authenticator_->built, [this] { authenticator_->verifier = DkimVerifier::with_system_resolver(); });
    return authenticator_->verifier;
}

void MailService::set_authenticator(std::optional<DkimVerifier> verifier) {
    // A new holder replaces the old one because a std::once_flag cannot be reset once it has run.
    auto fresh = std::make_shared<LazyAuthenticator>();
    // Marked built, so the first read keeps this verifier instead of making the system's.
    std::call_once(fresh->built, [&] { fresh->verifier = std::move(verifier); });
    authenticator_ = std::move(fresh);
}

asio::awaitable<std::string> MailService::secret(Account account) const {
    // Taking `account` by reference holds because the coroutine frame keeps it alive until
    // run_blocking returns.
    auto read = [this, &account] { return credentials_.secret(account); };
    co_return co_await async::run_blocking(read);
}

asio::awaitable<imap::ImapClient> MailService::open_session(Account account) const {
    // The secret is read before any connection opens, so a missing credential fails without
    // touching the network.
    std::string password = co_await secret(account);
    imap::ImapClient client = co_await imap::ImapClient::connect(account, imap_options_);
    co_await client.authenticate(account, std::move(password));
    co_return client;
}

}  // namespace pelso::mail
