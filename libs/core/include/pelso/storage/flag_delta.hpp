#pragma once

#include <cstdint>

namespace pelso {

// The new state of one message as a CHANGEDSINCE fetch reported it.
struct MailboxFlagChange {
    std::uint32_t uid = 0;  // never 0
    bool is_read = false;
    bool is_flagged = false;
};

}  // namespace pelso
