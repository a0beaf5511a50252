#pragma once

// The one way to the secret an account signs in with: its stored password, or the access token of
// its stored OAuth2 tokens (refreshed when it is about to expire), unless the environment overrides it.

#include "pelso/account/account.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/http.hpp"

#include <string>
#include <string_view>

namespace pelso::secrets {

// The application identifier, also the service name that prefixes every credential name.
inline constexpr std::string_view APPLICATION_IDENTIFIER = "dev.pelso.mail";
// PELSO_PASSWORD_ + the account id upper-cased with "-" as "_" overrides that account's secret.
inline constexpr std::string_view PASSWORD_OVERRIDE_PREFIX = "PELSO_PASSWORD_";

class CredentialStore {
public:
    CredentialStore(Store store, std::string service);
    // Test seam: the HTTP options of token refreshes (trust in a local test server, shorter limits).
    CredentialStore(Store store, std::string service, http::ClientOptions oauth_http);

    // "{account id}:{username}".
    static std::string key(const Account& account);
    // "{service}:{account id}:{username}".
    std::string credential_name(const Account& account) const;
    // "PELSO_PASSWORD_" followed by the id with "-" replaced by "_", upper-cased.
    static std::string password_override_variable(const Uuid& account_id);

    void set_password(const Account& account, std::string_view password) const;
    // Removes the account's stored secret; succeeds when there is none.
    void delete_secret(const Account& account) const;
    // The stored secret text; "credentials are not stored for this account" when there is none.
    std::string load_secret(const Account& account) const;
    // The secret to log in with: the override, the password, or a (refreshed when needed) access
    // token. Blocks, and may make one HTTPS request: call it from the blocking pool. Refreshes of one
    // account in this process run one at a time; a caller that waited uses the fresh tokens.
    std::string secret(const Account& account) const;

    const std::string& service() const { return service_; }

private:
    Store store_;
    std::string service_;
    http::ClientOptions oauth_http_;
};

}  // namespace pelso::secrets
