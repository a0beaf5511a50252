#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelso {

// What the catalogue knows of one server mailbox.
struct MailboxCatalogState {
    std::string account_id;
    std::string mailbox;
    std::string remote_name;
    std::int64_t uid_validity = 0;
    std::int64_t remote_total = 0;
    bool historical_complete = false;
    std::optional<std::int64_t> uid_next;
    // Decimal text of an unsigned 64-bit value.
    std::optional<std::string> highest_modseq;
};

// The read and flagged state of a stored message just before it was refreshed from the server.
struct ExpectedMessageFlags {
    std::string account_id;
    std::string mailbox;
    std::int64_t uid = 0;
    bool is_read = false;
    bool is_flagged = false;
};

}  // namespace pelso
