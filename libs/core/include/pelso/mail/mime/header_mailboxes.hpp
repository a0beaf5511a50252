#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelso::mime {

// The addresses named by an address-list header value (as stored in to_addresses, cc_addresses or
// bcc_addresses), in order, groups flattened, letter case unchanged. The value is read as a To header
// by the MIME parser; entries whose address fails is_bounded_mailbox_address are skipped, and a value
// that is no address list gives nothing. Never fails.
std::vector<std::string> parsed_header_mailboxes(std::string_view value);

// A plausible address of bounded length: 1 to 320 bytes, one "@" with a non-empty local part and
// domain, neither beginning nor ending with ".", and no white space, control character, double quote,
// parenthesis, comma, colon, semicolon or angle bracket.
bool is_bounded_mailbox_address(std::string_view address);

}  // namespace pelso::mime
