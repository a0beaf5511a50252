#pragma once

#include "pelso/mail/mime/header_mailboxes.hpp"
#include "pelso/mail/mime/parsed_message.hpp"
#include "pelso/support/url.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::mime {

inline constexpr std::size_t max_mailbox_address_bytes = 320;

// The ids of a Message-ID, In-Reply-To or References value, each in angle brackets, joined by one
// space; nothing when the value holds no bracketed id.
std::optional<std::string> canonical_message_ids(std::string_view value);

struct FirstAddress {
    std::optional<std::string> name;
    std::string address;
};

// The first sender of a From value; the value itself as the address when no entry has one.
FirstAddress parse_first_address(std::string_view value);

// The address of the parsed message's first sender, when its From header names one.
std::optional<std::string> first_parsed_address(const ParsedMessage& message);

// parsed_header_mailboxes and is_bounded_mailbox_address are declared in header_mailboxes.hpp, which
// the store reaches through storage/header_addresses.hpp.

// The absolute URLs between angle brackets, in order; text outside the brackets is ignored.
std::vector<Url> parse_list_urls(std::string_view value);

}  // namespace pelso::mime
