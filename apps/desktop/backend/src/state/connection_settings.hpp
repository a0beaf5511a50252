#pragma once

// How the back end's IMAP and SMTP sessions connect. The program keeps the defaults (the built-in trust
// anchors); only its test build sets trust anchors of its own, before start-up, to reach local servers.

#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/service.hpp"

namespace pelso::desktop {

const imap::ImapConnectOptions& imap_connect_options();
const mail::SmtpOptions& smtp_connect_options();
// Replaces the trust anchors of both with the PEM text's certificates.
void set_test_trust_anchors(std::string pem);

}  // namespace pelso::desktop
