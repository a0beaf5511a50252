#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelso {

// The new state of one message as a CHANGEDSINCE fetch reported it.
struct MailboxFlagChange {
    std::uint32_t uid = 0;  // never 0
    bool is_read = false;
    bool is_flagged = false;
};

// One mailbox's complete CHANGEDSINCE delta and the identity its second SELECT reported.
struct CompleteMailboxFlagDelta {
    std::string mailbox;
    std::string remote_name;
    std::uint32_t uid_validity = 0;
    std::vector<MailboxFlagChange> changes;
    std::uint64_t remote_total = 0;
    std::optional<std::uint32_t> uid_next;
    std::optional<std::uint64_t> highest_modseq;
};

}  // namespace pelso
