/*
 * Gives the storage code the MIME header mailbox parser under a storage-side name.
 */
#include "storage/header_addresses.hpp"

#include "pelso/mail/mime/header_mailboxes.hpp"

namespace pelso::storage_detail {

std::vector<std::string> stored_header_mailboxes(std::string_view value) {
    return mime::parsed_header_mailboxes(value);
}

}  // namespace pelso::storage_detail
