#pragma once

// How the commands' IMAP and SMTP sessions connect. The program keeps the defaults (the built-in trust anchors);
// only a test build of it sets trust anchors of its own, to reach the local test servers.

#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/service.hpp"

namespace pelso::cli {

const imap::ImapConnectOptions& imap_connect_options();
void set_imap_connect_options(imap::ImapConnectOptions options);

const mail::SmtpOptions& smtp_connect_options();
void set_smtp_connect_options(mail::SmtpOptions options);

}  // namespace pelso::cli
