/*
 * Keeps account secrets in a Store under the name "service:account-id:username". secret() first
 * checks an environment variable named after the account id. Otherwise it returns the stored
 * password, or, for OAuth accounts, the stored access token. When that token is due it is
 * refreshed under a per-account lock. The new tokens are written back only if the row still holds
 * OAuth credentials for that account.
 */
#include "pelso/secrets/credentials.hpp"

#include "pelso/secrets/oauth_tokens.hpp"
#include "pelso/support/text.hpp"
#include "storage/store_internal.hpp"

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace pelso::secrets {

namespace {

// One mutex per (database, account) for the life of the process, so that two refreshes of one
// account never race: with refresh-token rotation the later commit could store a revoked token.
std::shared_ptr<std::mutex> refresh_lock(const std::string& database, const Uuid& account_id) {
    // The registry's entries are never erased, so each mutex lives as long as the process and
    // every caller for the same key gets the same one.
    static std::mutex registry_mutex;
    static std::map<std::string, std::shared_ptr<std::mutex>> registry;
    std::lock_guard guard(registry_mutex);
    // The key joins the database path and the account id with a newline, e.g. "/data/db\n<uuid>".
    auto& slot = registry[database + '\n' + account_id.to_string()];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

std::optional<std::string> password_override(const Account& account) {
    // The variable name comes from password_override_variable. An unset variable yields nullopt,
    // and secret() then reads the store.
    const char* value = std::getenv(CredentialStore::password_override_variable(account.id).c_str());
    if (!value) return std::nullopt;
    std::string_view text(value);
    // A value that is not valid UTF-8 is ignored as though unset.
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

}  // namespace

CredentialStore::CredentialStore(Store store, std::string service)
    : CredentialStore(std::move(store), std::move(service), oauth::oauth_client_options()) {}

CredentialStore::CredentialStore(Store store, std::string service, http::ClientOptions oauth_http)
    : store_(std::move(store)), service_(std::move(service)), oauth_http_(std::move(oauth_http)) {}

std::string CredentialStore::key(const Account& account) {
    // The username is part of the key, so changing an account's username points it at a different
    // stored secret.
    return account.id.to_string() + ":" + account.auth.username();
}

std::string CredentialStore::credential_name(const Account& account) const { return service_ + ":" + key(account); }

// The name is the prefix followed by the id with letters uppercased and '-' turned into '_', e.g.
// id "ab-12" gives the prefix plus "AB_12".
std::string CredentialStore::password_override_variable(const Uuid& account_id) {
    std::string name(PASSWORD_OVERRIDE_PREFIX);
    for (char c : account_id.to_string())
        name += c == '-' ? '_' : text::ascii_upper(c);
    return name;
}

void CredentialStore::set_password(const Account& account, std::string_view password) const {
    store_.set_secret(credential_name(account), password);
}

void CredentialStore::delete_secret(const Account& account) const {
    store_.delete_secret(credential_name(account));
}

std::string CredentialStore::load_secret(const Account& account) const {
    auto stored = store_.secret(credential_name(account));
    // A missing entry is reported as an authentication error, not as an empty secret.
    if (!stored) throw Error("credentials are not stored for this account", ErrorKind::authentication);
    return std::move(*stored);
}

std::string CredentialStore::secret(const Account& account) const {
    // The override wins for both password and OAuth accounts and skips any token refresh.
    if (auto value = password_override(account)) return std::move(*value);
    if (std::holds_alternative<AccountAuth::Password>(account.auth.method)) return load_secret(account);

    auto load_tokens = [&] {
        return with_context("OAuth authentication failed", [&] {
            std::string text = load_secret(account);
            return with_context("stored OAuth credentials are invalid", [&] { return oauth::parse_oauth_tokens(text); });
        });
    };
    oauth::OAuthTokens tokens = load_tokens();
    // Fast path with no lock: tokens that are not due are returned as read.
    if (!tokens.should_refresh()) return tokens.access_token;

    // The lock is keyed by the store's database path, so accounts in different databases never
    // wait on each other.
    auto lock = refresh_lock(store_pool(store_).path(), account.id);
    std::lock_guard guard(*lock);
    // A caller that refreshed while this one waited has stored fresh tokens: use them.
    tokens = load_tokens();
    if (!tokens.should_refresh()) return tokens.access_token;
    tokens.refresh(oauth_http_);
    // If the row changed away from these OAuth credentials while refreshing, the new tokens are
    // not stored and a conflict is raised instead.
    if (!store_.set_oauth_secret_if_current(credential_name(account), account.id, tokens))
        throw Error("OAuth authentication was replaced with an app password", ErrorKind::conflict);
    return tokens.access_token;
}

}  // namespace pelso::secrets
