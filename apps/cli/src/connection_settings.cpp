/*
 * Keeps one process-wide IMAP and one SMTP connect-options value, each a function-local static per
 * options type; the getters return it by reference and the setters replace it whole.
 */
#include "connection_settings.hpp"

namespace pelso::cli {

namespace {

// Set at most once, before the runtime starts.
template <class Options>
Options& settings() {
    static Options options;
    return options;
}

}  // namespace

const imap::ImapConnectOptions& imap_connect_options() { return settings<imap::ImapConnectOptions>(); }

void set_imap_connect_options(imap::ImapConnectOptions options) {
    // The getter's reference points at this same object, so a later set changes what earlier
    // holders of that reference see.
    settings<imap::ImapConnectOptions>() = std::move(options);
}

const mail::SmtpOptions& smtp_connect_options() { return settings<mail::SmtpOptions>(); }

void set_smtp_connect_options(mail::SmtpOptions options) { settings<mail::SmtpOptions>() = std::move(options); }

}  // namespace pelso::cli
