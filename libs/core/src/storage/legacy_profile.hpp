#pragma once

// Pieces of the import of an older desktop profile, kept apart for their tests.

#include "pelso/provider/provider.hpp"
#include "pelso/storage/db.hpp"
#include "pelso/support/json.hpp"
#include "pelso/support/time.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pelso {
class Store;
}

namespace pelso::legacy {

// The member `key` of `settings` when it is a string that is not blank; returned untrimmed.
std::optional<std::string> legacy_capability(const json::Json& settings, std::string_view key);
// A message's old date: RFC 2822, else RFC 3339, else the Unix epoch.
Timestamp legacy_received_at(const std::optional<std::string>& text);
// An account's old creation time: RFC 3339, "%Y-%m-%d %H:%M:%S %z", "%Y-%m-%d %H:%M:%S" in UTC, else now.
Timestamp legacy_created_at(std::string_view text);
// A mail Date header value (RFC 2822 with its obsolete zone names and two-digit years).
std::optional<Timestamp> parse_rfc2822(std::string_view text);
// The preset of an old account: "custom" for an empty host, the preset with that IMAP host (ASCII
// case ignored), else the one its address suggests.
const ProviderPreset& legacy_preset(std::string_view host, std::string_view email);
// The account id as every imported row writes it: the lower-case hyphenated UUID when the text is
// one, else the text unchanged.
std::string legacy_account_id(std::string_view text);
// True while tables of an older profile remain and the import has not completed.
bool legacy_profile_pending(db::Connection& conn);

}  // namespace pelso::legacy
