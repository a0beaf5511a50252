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

}  // namespace pelso::cli
