#include "pelso/mail/service.hpp"

namespace pelso::mail {

asio::awaitable<void> logout_ignoring_outcome(imap::ImapClient& client) {
    try {
        co_await client.command("LOGOUT");
    } catch (const Error&) {
        // The operation's own result stands whatever LOGOUT brings.
    }
}

MailService::MailService(Store store)
    : authenticator_(DkimVerifier::with_system_resolver()),
      credentials_(store, std::string(secrets::APPLICATION_IDENTIFIER)),
      store_(std::move(store)) {}

asio::awaitable<std::string> MailService::secret(Account account) const {
    auto read = [this, &account] { return credentials_.secret(account); };
    co_return co_await async::run_blocking(read);
}

asio::awaitable<imap::ImapClient> MailService::open_session(Account account) const {
    std::string password = co_await secret(account);
    imap::ImapClient client = co_await imap::ImapClient::connect(account, imap_options_);
    co_await client.authenticate(account, std::move(password));
    co_return client;
}

}  // namespace pelso::mail
