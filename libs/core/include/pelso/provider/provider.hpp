#pragma once

namespace pelso {

// How a connection to an IMAP or SMTP server is secured.
enum class Security {
    Tls,       // "tls": TLS from the first byte
    StartTls,  // "start_tls": plain text upgraded by the protocol's STARTTLS command
};

}  // namespace pelso
