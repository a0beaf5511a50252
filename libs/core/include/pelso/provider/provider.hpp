#pragma once

// What the system knows in advance about mail providers: the fixed table of presets and how a
// server connection is secured. Compiled in; nothing here touches the database or the network.

#include "pelso/support/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pelso {

// How a connection to an IMAP or SMTP server is secured.
enum class Security {
    Tls,       // "tls": TLS from the first byte
    StartTls,  // "start_tls": plain text, upgraded with STARTTLS before anything else is sent
};

// "tls" or "start_tls".
std::string_view security_text(Security security);
void to_json(json::Json& j, Security security);
// Accepts "tls" and "start_tls" (case-sensitive) and the one-key object form {"tls": null}.
void read_value(const json::Json& v, Security& out);

struct ProviderPreset {
    std::string_view id;
    std::string_view name;
    std::span<const std::string_view> domains;  // lower-case
    std::string_view imap_host;                 // empty for "custom"
    std::uint16_t imap_port;
    Security imap_security;
    std::string_view smtp_host;  // empty for "custom"
    std::uint16_t smtp_port;
    Security smtp_security;
    std::string_view archive_mailbox;
    std::string_view spam_mailbox;
    std::optional<std::string_view> app_password_help;
};

// Written for the user interface only; presets are never read back from JSON.
void to_json(json::Json& j, const ProviderPreset& preset);

namespace provider {

inline constexpr std::size_t kPresetCount = 8;

// The eight presets, in the order the user interface offers them; "custom" is last.
extern const std::array<ProviderPreset, kPresetCount> PROVIDER_PRESETS;

// The preset whose id equals `id` exactly (case-sensitive, no trimming).
const ProviderPreset* by_id(std::string_view id);

// The preset that lists the domain after the last at sign (compared after ASCII lower-casing),
// else "custom". Never fails.
const ProviderPreset& detect(std::string_view address);

}  // namespace provider
}  // namespace pelso
