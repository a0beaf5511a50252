/*
 * Keeps process-wide connection settings in function-local statics, each built on first use and
 * shared by every caller. The program reads them through the const accessors. Only
 * set_test_trust_anchors and set_test_page_certificate change them, with no lock, so they are
 * written before sessions read them.
 */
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

std::optional<std::string>& web_trust_anchors() {
    static std::optional<std::string> pem;
    return pem;
}

std::optional<std::string>& page_certificate() {
    static std::optional<std::string> pem;
    return pem;
}

}  // namespace

std::optional<std::string> test_web_trust_anchors() { return web_trust_anchors(); }
void set_test_page_certificate(std::string pem) { page_certificate() = std::move(pem); }
std::optional<std::string> test_page_certificate() { return page_certificate(); }

const imap::ImapConnectOptions& imap_connect_options() { return imap_options(); }
const mail::SmtpOptions& smtp_connect_options() { return smtp_options(); }

// One PEM text goes to IMAP, to the web anchors and to SMTP; it is copied for the first two and
// moved into the last.
void set_test_trust_anchors(std::string pem) {
    imap_options().tls.trust_anchors_pem = pem;
    web_trust_anchors() = pem;
    smtp_options().tls.trust_anchors_pem = std::move(pem);
}

}  // namespace pelso::desktop
