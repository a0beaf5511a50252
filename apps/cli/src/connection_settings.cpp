#include "connection_settings.hpp"

namespace pelso::cli {

namespace {

// Set at most once, before the runtime starts.
imap::ImapConnectOptions& settings() {
    static imap::ImapConnectOptions options;
    return options;
}

}  // namespace

const imap::ImapConnectOptions& imap_connect_options() { return settings(); }

void set_imap_connect_options(imap::ImapConnectOptions options) { settings() = std::move(options); }

namespace {

mail::SmtpOptions& smtp_settings() {
    static mail::SmtpOptions options;
    return options;
}

}  // namespace

const mail::SmtpOptions& smtp_connect_options() { return smtp_settings(); }

void set_smtp_connect_options(mail::SmtpOptions options) { smtp_settings() = std::move(options); }

}  // namespace pelso::cli
