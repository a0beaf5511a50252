#pragma once

// How the commands' IMAP sessions connect. The program keeps the defaults (the built-in trust anchors);
// only a test build of it sets trust anchors of its own, to reach the local test servers.

#include "pelso/mail/imap/client.hpp"

namespace pelso::cli {

const imap::ImapConnectOptions& imap_connect_options();
void set_imap_connect_options(imap::ImapConnectOptions options);

}  // namespace pelso::cli
