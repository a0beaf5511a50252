/*
 * Builds a fresh account whose IMAP side points at the local fake server on the given port, using
 * TLS and password authentication. Each call gets a new random id and creation time. SMTP stays on
 * the fixed port 465.
 */
#include "fake_account.hpp"

#include "pelso/support/time.hpp"

namespace pelso::test {

Account fake_server_account(std::uint16_t port) {
    Account account;
    account.id = Uuid::new_v4();
    account.email = "user@example.org";
    account.account_name = account.email;
    account.display_name = "User";
    account.provider_id = "custom";
    account.auth = AccountAuth{AccountAuth::Password{"user"}};
    account.imap_host = "127.0.0.1";
    account.imap_port = port;
    account.imap_security = Security::Tls;
    account.smtp_host = "127.0.0.1";
    account.smtp_port = 465;
    account.archive_mailbox = "Archive";
    account.spam_mailbox = "Junk";
    account.created_at = now_utc();
    return account;
}

}  // namespace pelso::test
