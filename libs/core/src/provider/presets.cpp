/*
 * Holds a fixed table of mail provider presets and looks them up. Each preset carries IMAP and
 * SMTP hosts, ports and security modes, archive and spam mailbox names, an optional help link and
 * the address domains it claims. by_id finds a preset by its id. detect picks a preset from an
 * email address's domain and falls back to the "custom" entry when nothing matches. to_json writes
 * a preset as a flat JSON object.
 */
#include "pelso/provider/provider.hpp"

#include "pelso/support/text.hpp"
#include <algorithm>

namespace pelso {

namespace provider {

namespace {

// These lists are compared whole against the lowercased text after the last '@', so subdomains
// such as "eu.gmail.com" do not match. detect returns the first preset in table order that lists a
// domain.
constexpr std::string_view kGmailDomains[] = {"gmail.com", "googlemail.com"};
constexpr std::string_view kOutlookDomains[] = {"outlook.com", "hotmail.com", "live.com", "msn.com"};
constexpr std::string_view kFastmailDomains[] = {"fastmail.com", "fastmail.fm"};
constexpr std::string_view kZohoDomains[] = {"zoho.com", "zohomail.com"};
constexpr std::string_view kIcloudDomains[] = {"icloud.com", "me.com", "mac.com"};
constexpr std::string_view kYahooDomains[] = {"yahoo.com", "ymail.com"};

// detect dereferences by_id(kCustomId) without a check, so the table must keep an entry with this
// id.
constexpr std::string_view kCustomId = "custom";

}  // namespace

// Entries with an empty domain list, such as migadu and custom, are never returned by the domain
// match in detect. They are reached only through by_id, or as the fallback in custom's case.
const std::array<ProviderPreset, kPresetCount> PROVIDER_PRESETS = {{
    {"gmail", "Gmail", kGmailDomains, "imap.gmail.com", 993, Security::Tls, "smtp.gmail.com", 465, Security::Tls,
     "[Gmail]/All Mail", "[Gmail]/Spam", "https://support.google.com/accounts/answer/185833"},
    {"outlook", "Outlook.com", kOutlookDomains, "outlook.office365.com", 993, Security::Tls, "smtp-mail.outlook.com",
     587, Security::StartTls, "Archive", "Junk",
     "https://support.microsoft.com/account-billing/"
     "how-to-get-and-use-app-passwords-5896ed9b-4263-e681-128a-a6f2979a7944"},
    {"fastmail", "Fastmail", kFastmailDomains, "imap.fastmail.com", 993, Security::Tls, "smtp.fastmail.com", 465,
     Security::Tls, "Archive", "Spam", "https://www.fastmail.help/hc/en-us/articles/360058752854-App-passwords"},
    {"zoho", "Zoho Mail", kZohoDomains, "imap.zoho.com", 993, Security::Tls, "smtp.zoho.com", 465, Security::Tls,
     "Archive", "Spam", "https://www.zoho.com/mail/help/adminconsole/two-factor-authentication.html"},
    {"migadu", "Migadu", {}, "imap.migadu.com", 993, Security::Tls, "smtp.migadu.com", 465, Security::Tls, "Archive",
     "Junk", std::nullopt},
    {"icloud", "iCloud Mail", kIcloudDomains, "imap.mail.me.com", 993, Security::Tls, "smtp.mail.me.com", 587,
     Security::StartTls, "Archive", "Junk", "https://support.apple.com/en-us/102654"},
    {"yahoo", "Yahoo Mail", kYahooDomains, "imap.mail.yahoo.com", 993, Security::Tls, "smtp.mail.yahoo.com", 465,
     Security::Tls, "Archive", "Bulk Mail", "https://help.yahoo.com/kb/SLN15241.html"},
    {kCustomId, "Other IMAP / SMTP", {}, "", 993, Security::Tls, "", 465, Security::Tls, "Archive", "Spam",
     std::nullopt},
}};

// Linear scan in table order; returns nullptr for an unknown id.
const ProviderPreset* by_id(std::string_view id) {
    for (const auto& preset : PROVIDER_PRESETS)
        if (preset.id == id) return &preset;
    return nullptr;
}

const ProviderPreset& detect(std::string_view address) {
    const ProviderPreset& custom = *by_id(kCustomId);
    auto at = address.rfind('@');
    if (at == std::string_view::npos) return custom;
    // ASCII only: other characters, white space and dots stay as they are, so near misses fall back.
    const std::string domain = text::ascii_lowercase(address.substr(at + 1));
    // An address ending in '@', such as "user@", leaves an empty domain.
    if (domain.empty()) return custom;
    for (const auto& preset : PROVIDER_PRESETS)
        for (auto known : preset.domains)
            if (known == domain) return preset;
    return custom;
}

}  // namespace provider

// Each string_view field is copied into a std::string; the two security fields go through the
// Security to_json, giving "tls" or "start_tls".
void to_json(json::Json& j, const ProviderPreset& p) {
    json::Json domains = json::Json::array();
    for (auto d : p.domains) domains.push_back(std::string(d));
    j = json::Json::object();
    j["id"] = std::string(p.id);
    j["name"] = std::string(p.name);
    j["domains"] = std::move(domains);
    j["imap_host"] = std::string(p.imap_host);
    j["imap_port"] = p.imap_port;
    j["imap_security"] = p.imap_security;
    j["smtp_host"] = std::string(p.smtp_host);
    j["smtp_port"] = p.smtp_port;
    j["smtp_security"] = p.smtp_security;
    j["archive_mailbox"] = std::string(p.archive_mailbox);
    j["spam_mailbox"] = std::string(p.spam_mailbox);
    // An absent help link is written as JSON null, not as an empty string.
    j["app_password_help"] = p.app_password_help ? json::Json(std::string(*p.app_password_help)) : json::Json(nullptr);
}

}  // namespace pelso
