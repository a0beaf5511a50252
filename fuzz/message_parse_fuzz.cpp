// Complete message parsing of a hostile raw message: bodies, attachments, inline images and the
// unsubscribe choice. Refusals (the budgets, undecodable bodies) are fine; crashes and undefined
// behaviour are not. No DKIM verifier: it would need keys and DNS.

#include "pelso/async/runtime.hpp"
#include "pelso/mail/mime/complete_message.hpp"
#include "pelso/mail/sync/catalog_rows.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static pelso::async::Runtime runtime{pelso::async::Runtime::Options{1, 1}};
    static pelso::Account account = [] {
        pelso::Account a;
        a.id = pelso::Uuid::new_v4();
        return a;
    }();
    std::string raw(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines = {"* 1 FETCH (UID 5 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\")\r\n"};
    try {
        pelso::MailSummary row = runtime.block_on(pelso::mail::parse_message(account, "INBOX", 5, lines, raw, std::nullopt));
        if (row.has_attachments != !row.attachments.empty()) __builtin_trap();
        if (row.unsubscribe_kind.has_value() != row.unsubscribe_url.has_value()) __builtin_trap();
    } catch (const pelso::Error&) {
    }
    return 0;
}
