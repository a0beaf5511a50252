#pragma once

#include "pelso/provider/provider.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace pelso {

// The account's sign-in method: a password (or app password), or OAuth2 tokens kept from earlier
// versions. The secret itself lives in the credential store.
struct AccountAuth {
    enum class Kind { Password, OAuth2 };
    Kind kind = Kind::Password;
    std::string username;
    // OAuth2 only: the token provider and when the stored access token expires, when known.
    std::string provider;
    std::optional<Timestamp> access_token_expires_at;

    bool is_oauth2() const { return kind == Kind::OAuth2; }
};

struct Account {
    Uuid id;
    std::string email;
    std::string account_name;
    std::string display_name;
    std::string provider_id;
    AccountAuth auth;
    std::string imap_host;
    std::uint16_t imap_port = 993;
    Security imap_security = Security::Tls;
    std::string smtp_host;
    std::uint16_t smtp_port = 465;
    Security smtp_security = Security::Tls;
    std::string archive_mailbox;
    std::string spam_mailbox;
    bool enabled = true;
    Timestamp created_at{};
};

}  // namespace pelso
