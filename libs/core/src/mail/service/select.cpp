/*
 * Opens a session on a mailbox the local catalogue already knows. The stored state is read on a
 * blocking job, then the server is connected, authenticated and the mailbox selected by its remote
 * name. The server's UIDVALIDITY must match the stored one before the client and state are
 * returned together.
 */
#include "mail/service/server_moves.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/mail/service.hpp"

namespace pelso::mail {

asio::awaitable<std::pair<imap::ImapClient, MailboxCatalogState>> MailService::select_catalogued_mailbox(
    Account account, std::string mailbox, std::string verb) const {
    auto read_state = [this, &account, &mailbox] { return store_.mailbox_catalog_state(account.id, mailbox); };
    std::optional<MailboxCatalogState> state = co_await async::run_blocking(read_state);
    if (!state) throw Error("mailbox catalogue is not initialized");

    std::string password = co_await secret(account);
    imap::ImapClient client = co_await imap::ImapClient::connect(account, imap_options_);
    co_await client.authenticate(account, std::move(password));

    std::vector<std::string> lines = co_await client.command("SELECT " + imap::quote_imap(state->remote_name));
    std::optional<std::uint32_t> current = imap::parse_uid_validity(lines);
    if (!current) throw Error("IMAP server omitted UIDVALIDITY after SELECT");
    // A stored value outside the 32-bit range is replaced by current + 1, so it cannot match, and
    // any mismatch is rethrown as a conflict naming the verb.
    verify_stored_uid_validity(state->uid_validity, *current, verb);
    co_return std::make_pair(std::move(client), std::move(*state));
}

}  // namespace pelso::mail
