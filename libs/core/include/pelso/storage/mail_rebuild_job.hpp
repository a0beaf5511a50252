#pragma once

#include "pelso/support/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace pelso {

// The checkpoint of one account's mail re-index, kept so an interrupted job resumes at the next start.
// Each save also stamps the row's updated_at, which only orders the jobs and is not read back.
struct MailRebuildJob {
    Uuid account_id;
    std::string phase;
    std::uint64_t completed = 0;
    std::optional<std::uint64_t> total;  // none: not known yet
    bool reset_before_sync = false;

    bool operator==(const MailRebuildJob&) const = default;
};

}  // namespace pelso
