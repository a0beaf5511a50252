#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelso {

// What the INBOX header path needs to know before it plans its downloads.
struct MailboxSyncPreparation {
    // The stored highest synchronised UID, when it is in range and no reset happened.
    std::optional<std::uint32_t> highest_uid;
    // The stored UIDVALIDITY differed from the server's and the mailbox's derived data was cleared.
    bool reset = false;
};

// The stage under which a sync records a message it leaves out because its answer breaks a budget. Such a
// message is parked: not fetched again until the server's copy changes.
inline constexpr std::string_view kSyncFailureStageOversized = "oversized";

// One parked message: where it is, and the budget error that refused it.
struct ParkedMessage {
    std::string mailbox;  // the local mailbox key
    std::uint32_t uid = 0;
    std::string reason;

    bool operator==(const ParkedMessage&) const = default;
};

}  // namespace pelso
