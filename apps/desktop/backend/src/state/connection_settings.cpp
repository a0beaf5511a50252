#include "state/connection_settings.hpp"

namespace pelso::desktop {

namespace {

imap::ImapConnectOptions& imap_options() {
    static imap::ImapConnectOptions options;
    return options;
}

mail::SmtpOptions& smtp_options() {
    static mail::SmtpOptions options;
    return options;
}

}  // namespace

const imap::ImapConnectOptions& imap_connect_options() { return imap_options(); }
const mail::SmtpOptions& smtp_connect_options() { return smtp_options(); }

void set_test_trust_anchors(std::string pem) {
    imap_options().tls.trust_anchors_pem = pem;
    smtp_options().tls.trust_anchors_pem = std::move(pem);
}

}  // namespace pelso::desktop
