#pragma once

// The account record, its login method and the draft a user fills in to add an account. The JSON of
// Account is both the stored form (accounts.data) and what the desktop hands to its user interface.

#include "pelso/provider/provider.hpp"
#include "pelso/support/json.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pelso {

// How the account signs in. The secret itself never lives here; it is kept encrypted in the
// credential store under a name built from the account id and this username.
struct AccountAuth {
    // "password": a password or app password for this username.
    struct Password {
        std::string username;
        bool operator==(const Password&) const = default;
    };
    // "o_auth2": tokens stored by earlier versions; only ever read, refreshed and written back.
    struct OAuth2 {
        std::string username;
        std::string provider;
        std::optional<Timestamp> access_token_expires_at;  // none: unknown
        bool operator==(const OAuth2&) const = default;
    };

    std::variant<Password, OAuth2> method;

    const std::string& username() const;
    bool operator==(const AccountAuth&) const = default;
};

struct Account {
    Uuid id;
    std::string email;
    std::string account_name;
    std::string display_name;
    std::string provider_id;
    AccountAuth auth;
    std::string imap_host;
    std::uint16_t imap_port = 0;
    Security imap_security = Security::Tls;
    std::string smtp_host;
    std::uint16_t smtp_port = 0;
    Security smtp_security = Security::Tls;
    std::string archive_mailbox;
    std::string spam_mailbox;
    bool enabled = true;
    Timestamp created_at;

    bool operator==(const Account&) const = default;
};

// What the user enters to add an account; absent settings come from the provider preset.
struct AccountDraft {
    std::string email;
    std::string display_name;
    std::optional<std::string> provider_id;  // used by the caller to choose the preset; not copied
    std::optional<std::string> username;
    std::optional<std::string> imap_host;
    std::optional<std::uint16_t> imap_port;
    std::optional<Security> imap_security;
    std::optional<std::string> smtp_host;
    std::optional<std::uint16_t> smtp_port;
    std::optional<Security> smtp_security;
    std::optional<std::string> archive_mailbox;
    std::optional<std::string> spam_mailbox;

    // A new enabled account with a fresh id, created now; each absent setting is taken from `preset`
    // (a present one is kept even when empty). Validates nothing.
    Account into_account(const ProviderPreset& preset) &&;
};

// JSON forms, compact and in declaration order; times in UTC ending in "Z".
void to_json(json::Json& j, const AccountAuth& auth);
void to_json(json::Json& j, const Account& account);
void read_value(const json::Json& v, AccountAuth& out);
// Reads the record as stored; a missing "account_name" reads as empty text (see deserialize_account).
void read_value(const json::Json& v, Account& out);
void read_value(const json::Json& v, AccountDraft& out);

// The one reader of stored account JSON: the whole text must be one Account object. A blank
// account_name (Unicode white space only) is replaced by the email. Failures carry the context
// "invalid stored account" over the JSON reader's message.
Account deserialize_account(std::string_view text);

}  // namespace pelso
