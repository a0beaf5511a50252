#pragma once

#include <cstdint>
#include <optional>

namespace pelso {

// What the INBOX header path needs to know before it plans its downloads.
struct MailboxSyncPreparation {
    // The stored highest synchronised UID, when it is in range and no reset happened.
    std::optional<std::uint32_t> highest_uid;
    // The stored UIDVALIDITY differed from the server's and the mailbox's derived data was cleared.
    bool reset = false;
};

}  // namespace pelso
