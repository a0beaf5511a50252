// Header values that name people and places: From, To and Cc lists, message-id lists and List-* URLs, and
// the recipients a user types for an outgoing message.

#include "fuzz_support.hpp"
#include "pelso/mail/mime/addresses.hpp"
#include "pelso/mail/mime/compose.hpp"
#include "pelso/mail/mime/header_mailboxes.hpp"
#include "pelso/support/url.hpp"

// GMime's address parser runs here: allocations are unwound through it (slower; eight frames reach its
// allocator) so that the leak suppressions can tell a leak of its own from one of ours. To see a whole
// stack of a reported leak, run the input again with ASAN_OPTIONS=malloc_context_size=30.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=8"; }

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
    try {
        Mailbox recipient = parse_recipient_mailbox(value);
        // An accepted recipient always has an address.
        if (recipient.address.empty()) __builtin_trap();
    } catch (const pelso::Error&) {
        // Refusing is fine.
    }
    return 0;
}
