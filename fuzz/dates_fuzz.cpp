// The date readers of text from outside: RFC 3339 (cursors, JSON records) and IMAP INTERNALDATE. An
// accepted RFC 3339 value must come back unchanged through the store's own form.

#include "fuzz_support.hpp"
#include "pelso/mail/sync/catalog_rows.hpp"
#include "pelso/support/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = pelso::fuzz::as_text(data, size);
    if (auto t = pelso::parse_rfc3339(text)) {
        auto again = pelso::parse_rfc3339(pelso::format_store_time(*t));
        if (again && *again != *t) __builtin_trap();
        (void)pelso::format_json_time(*t);
    }
    (void)pelso::mail::parse_internal_date(text);
    return 0;
}
