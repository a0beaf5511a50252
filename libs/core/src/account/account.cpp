/*
 * Converts mail accounts and their sign-in method to and from JSON, and builds a new account from
 * a user's draft and a provider preset. The sign-in method is written as an object tagged by
 * "type" and read back by that tag, and an Account nests it under "auth". deserialize_account
 * parses stored text strictly and gives a blank account name the email address. into_account fills
 * every field the draft leaves empty from the preset.
 */
#include "pelso/account/account.hpp"

#include "pelso/support/text.hpp"

#include <cstdint>

namespace pelso {

namespace {

// These tags are both written by to_json and matched by read_value, so changing one stops stored
// accounts from reading back.
constexpr std::string_view kPasswordTag = "password";
constexpr std::string_view kOAuth2Tag = "o_auth2";

}  // namespace

const std::string& AccountAuth::username() const {
    // Both alternatives have a username member, so the generic lambda returns a reference into
    // whichever one is active; it stays valid only while this AccountAuth lives.
    return std::visit([](const auto& m) -> const std::string& { return m.username; }, method);
}

void to_json(json::Json& j, const AccountAuth& auth) {
    j = json::Json::object();
    if (const auto* password = std::get_if<AccountAuth::Password>(&auth.method)) {
        j["type"] = std::string(kPasswordTag);
        j["username"] = password->username;
        return;
    }
    // Anything that is not Password is taken as OAuth2 here.
    const auto& oauth = std::get<AccountAuth::OAuth2>(auth.method);
    j["type"] = std::string(kOAuth2Tag);
    j["username"] = oauth.username;
    j["provider"] = oauth.provider;
    // A missing expiry is written as JSON null, not left out, so an OAuth2 object always carries
    // the same four keys.
    j["access_token_expires_at"] =
        oauth.access_token_expires_at ? json::Json(format_json_time(*oauth.access_token_expires_at)) : json::Json();
}

void to_json(json::Json& j, const Account& a) {
    j = json::Json::object();
    j["id"] = a.id.to_string();
    j["email"] = a.email;
    j["account_name"] = a.account_name;
    j["display_name"] = a.display_name;
    j["provider_id"] = a.provider_id;
    // Goes through the AccountAuth overload above, giving the tagged object.
    j["auth"] = a.auth;
    j["imap_host"] = a.imap_host;
    j["imap_port"] = a.imap_port;
    j["imap_security"] = a.imap_security;
    j["smtp_host"] = a.smtp_host;
    j["smtp_port"] = a.smtp_port;
    j["smtp_security"] = a.smtp_security;
    j["archive_mailbox"] = a.archive_mailbox;
    j["spam_mailbox"] = a.spam_mailbox;
    j["enabled"] = a.enabled;
    j["created_at"] = format_json_time(a.created_at);
}

void read_value(const json::Json& v, AccountAuth& out) {
    json::ObjectReader r(v, "AccountAuth");
    // The tag may stand anywhere in the object.
    auto tag = r.required<std::string>("type");
    if (tag == kPasswordTag) {
        out.method = AccountAuth::Password{r.required<std::string>("username")};
    } else if (tag == kOAuth2Tag) {
        out.method = AccountAuth::OAuth2{r.required<std::string>("username"), r.required<std::string>("provider"),
                                         r.optional<Timestamp>("access_token_expires_at")};
    } else {
        // An unknown tag fails with a message naming both accepted tags.
        throw json::unknown_variant(tag, {kPasswordTag, kOAuth2Tag});
    }
}

void read_value(const json::Json& v, Account& out) {
    json::ObjectReader r(v, "Account");
    out.id = r.required<Uuid>("id");
    out.email = r.required<std::string>("email");
    // account_name is the only optional field of a stored Account; when it is absent it becomes
    // empty here, and deserialize_account then replaces it with the email.
    out.account_name = r.optional<std::string>("account_name").value_or(std::string());
    out.display_name = r.required<std::string>("display_name");
    out.provider_id = r.required<std::string>("provider_id");
    out.auth = r.required<AccountAuth>("auth");
    out.imap_host = r.required<std::string>("imap_host");
    out.imap_port = r.required<std::uint16_t>("imap_port");
    out.imap_security = r.required<Security>("imap_security");
    out.smtp_host = r.required<std::string>("smtp_host");
    out.smtp_port = r.required<std::uint16_t>("smtp_port");
    out.smtp_security = r.required<Security>("smtp_security");
    out.archive_mailbox = r.required<std::string>("archive_mailbox");
    out.spam_mailbox = r.required<std::string>("spam_mailbox");
    out.enabled = r.required<bool>("enabled");
    out.created_at = r.required<Timestamp>("created_at");
}

void read_value(const json::Json& v, AccountDraft& out) {
    json::ObjectReader r(v, "AccountDraft");
    out.email = r.required<std::string>("email");
    out.display_name = r.required<std::string>("display_name");
    // A draft needs only email and display_name; into_account takes every other absent field from
    // the preset.
    out.provider_id = r.optional<std::string>("provider_id");
    out.username = r.optional<std::string>("username");
    out.imap_host = r.optional<std::string>("imap_host");
    out.imap_port = r.optional<std::uint16_t>("imap_port");
    out.imap_security = r.optional<Security>("imap_security");
    out.smtp_host = r.optional<std::string>("smtp_host");
    out.smtp_port = r.optional<std::uint16_t>("smtp_port");
    out.smtp_security = r.optional<Security>("smtp_security");
    out.archive_mailbox = r.optional<std::string>("archive_mailbox");
    out.spam_mailbox = r.optional<std::string>("spam_mailbox");
}

Account deserialize_account(std::string_view text) {
    // Any failure, in the JSON syntax or in a field, is reported under the context "invalid stored
    // account".
    auto account = with_context("invalid stored account", [&] { return json::read_as<Account>(json::parse_strict(text)); });
    // A blank name, for example "" or "   ", becomes the email address so the account always has a
    // name to show.
    if (text::is_blank(account.account_name)) account.account_name = account.email;
    return account;
}

// Rvalue-qualified: the draft's strings are moved out, so call it on a temporary or a std::move'd
// draft and do not read the draft afterwards.
Account AccountDraft::into_account(const ProviderPreset& preset) && {
    Account a;
    a.id = Uuid::new_v4();
    // Both account_name and the username fallback copy email before it is moved into a.email;
    // reversing that order would leave them with a moved-from string.
    a.account_name = email;
    a.auth.method = AccountAuth::Password{username ? std::move(*username) : email};
    a.email = std::move(email);
    a.display_name = std::move(display_name);
    a.provider_id = std::string(preset.id);
    a.imap_host = imap_host ? std::move(*imap_host) : std::string(preset.imap_host);
    a.imap_port = imap_port.value_or(preset.imap_port);
    a.imap_security = imap_security.value_or(preset.imap_security);
    a.smtp_host = smtp_host ? std::move(*smtp_host) : std::string(preset.smtp_host);
    a.smtp_port = smtp_port.value_or(preset.smtp_port);
    a.smtp_security = smtp_security.value_or(preset.smtp_security);
    a.archive_mailbox = archive_mailbox ? std::move(*archive_mailbox) : std::string(preset.archive_mailbox);
    a.spam_mailbox = spam_mailbox ? std::move(*spam_mailbox) : std::string(preset.spam_mailbox);
    // New accounts always start enabled, with a fresh random id and the current UTC time.
    a.enabled = true;
    a.created_at = now_utc();
    return a;
}

}  // namespace pelso
