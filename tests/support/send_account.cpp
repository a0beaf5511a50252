/*
 * Builds an Account from a draft that points IMAP at the Dovecot server's implicit-TLS port and
 * SMTP at the sink's STARTTLS port.
 */
#include "support/send_account.hpp"

#include "pelso/provider/provider.hpp"

namespace pelso::test {

Account sending_account(const DovecotServer& dovecot, const SmtpSink& sink) {
    AccountDraft draft;
    draft.email = "test@localhost.localdomain";
    draft.display_name = "Test Sender";
    draft.username = dovecot.user();
    draft.imap_host = dovecot.host();
    draft.imap_port = dovecot.imaps_port();
    draft.imap_security = Security::Tls;
    draft.smtp_host = sink.host();
    draft.smtp_port = sink.starttls_port();
    draft.smtp_security = Security::StartTls;
    // The result of by_id is dereferenced, so the "custom" provider must exist.
    return std::move(draft).into_account(*provider::by_id("custom"));
}

}  // namespace pelso::test
