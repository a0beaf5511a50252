#pragma once

#include "pelso/account/account.hpp"
#include "support/dovecot_server.hpp"
#include "support/smtp_sink.hpp"

namespace pelso::test {

// An account that reads mail from the Dovecot (implicit TLS) and sends through the sink's STARTTLS
// listener; both peers know user "test" with password "secret".
Account sending_account(const DovecotServer& dovecot, const SmtpSink& sink);

}  // namespace pelso::test
