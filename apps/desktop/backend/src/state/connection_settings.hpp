#pragma once

// How the back end's IMAP and SMTP sessions connect. The program keeps the defaults (the built-in trust
// anchors); only its test build sets trust anchors of its own, before start-up, to reach local servers.

#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/service.hpp"

#include <optional>
#include <string>

namespace pelso::desktop {

const imap::ImapConnectOptions& imap_connect_options();
const mail::SmtpOptions& smtp_connect_options();
// Replaces the trust anchors of both, and of the updater's HTTPS requests, with the PEM text's certificates.
void set_test_trust_anchors(std::string pem);
// The updater's replacement trust anchors: nothing (the system's web roots) outside the test build.
std::optional<std::string> test_web_trust_anchors();
// Test build only: a server certificate (PEM) that the pages' own HTTPS requests accept from 127.0.0.1,
// where the test runs its stand-in of the usage-report service. Nothing in the program.
void set_test_page_certificate(std::string pem);
std::optional<std::string> test_page_certificate();

}  // namespace pelso::desktop
