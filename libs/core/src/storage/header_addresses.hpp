#pragma once

// The store reads the address lists of its own rows (to_addresses, cc_addresses, bcc_addresses) when it
// records sent correspondents. It does so with the MIME module's address parser, reached only through
// this declaration; the definition lives beside that parser (mail/mime/stored_addresses.cpp).

#include <string>
#include <string_view>
#include <vector>

namespace pelso::storage_detail {

// The addresses an address-list column names, in order (mime::parsed_header_mailboxes).
std::vector<std::string> stored_header_mailboxes(std::string_view value);

}  // namespace pelso::storage_detail
