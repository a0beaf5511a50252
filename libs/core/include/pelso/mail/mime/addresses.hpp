#pragma once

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

// The plausible addresses of an address-list value (groups flattened), in order; never fails.
std::vector<std::string> parsed_header_mailboxes(std::string_view value);

// 1 to 320 bytes, one local part and one domain around the first "@", no dot at either end of
// either, and no white space, control character or address punctuation.
bool is_bounded_mailbox_address(std::string_view text);

// The absolute URLs between angle brackets, in order; text outside the brackets is ignored.
std::vector<Url> parse_list_urls(std::string_view value);

}  // namespace pelso::mime
