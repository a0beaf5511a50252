// Header values that name people and places: From, To and Cc lists, message-id lists and List-* URLs.

#include "fuzz_support.hpp"
#include "pelso/mail/mime/addresses.hpp"
#include "pelso/mail/mime/header_mailboxes.hpp"
#include "pelso/support/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view value = pelso::fuzz::as_text(data, size);
    using namespace pelso::mime;
    FirstAddress first = parse_first_address(value);
    (void)is_bounded_mailbox_address(first.address);
    for (const std::string& address : parsed_header_mailboxes(value)) {
        if (!is_bounded_mailbox_address(address)) __builtin_trap();  // promised by parsed_header_mailboxes
    }
    (void)canonical_message_ids(value);
    (void)parse_list_urls(value);
    (void)pelso::parse_absolute_url(value);
    return 0;
}
