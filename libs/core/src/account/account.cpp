#include "pelso/account/account.hpp"

#include <cstdint>

namespace pelso {

namespace {

constexpr std::string_view kPasswordTag = "password";
constexpr std::string_view kOAuth2Tag = "o_auth2";

// Decodes one UTF-8 sequence at `i`; malformed bytes count as one non-space code point.
char32_t next_code_point(std::string_view s, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += len;
    return cp;
}

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (!is_unicode_white_space(next_code_point(s, i))) return false;
    return true;
}

}  // namespace

const std::string& AccountAuth::username() const {
    return std::visit([](const auto& m) -> const std::string& { return m.username; }, method);
}

void to_json(json::Json& j, const AccountAuth& auth) {
    j = json::Json::object();
    if (const auto* password = std::get_if<AccountAuth::Password>(&auth.method)) {
        j["type"] = std::string(kPasswordTag);
        j["username"] = password->username;
        return;
    }
    const auto& oauth = std::get<AccountAuth::OAuth2>(auth.method);
    j["type"] = std::string(kOAuth2Tag);
    j["username"] = oauth.username;
    j["provider"] = oauth.provider;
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
        throw json::unknown_variant(tag, {kPasswordTag, kOAuth2Tag});
    }
}

void read_value(const json::Json& v, Account& out) {
    json::ObjectReader r(v, "Account");
    out.id = r.required<Uuid>("id");
    out.email = r.required<std::string>("email");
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
    auto account = with_context("invalid stored account", [&] { return json::read_as<Account>(json::parse_strict(text)); });
    if (is_blank(account.account_name)) account.account_name = account.email;
    return account;
}

Account AccountDraft::into_account(const ProviderPreset& preset) && {
    Account a;
    a.id = Uuid::new_v4();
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
    a.enabled = true;
    a.created_at = now_utc();
    return a;
}

}  // namespace pelso
