#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelso {

// A lease owner that has not claimed for this long loses the lease to the next claimer.
inline constexpr std::chrono::seconds kClassificationLeaseStaleness{90};
// Messages classified and written back per batch by both programs.
inline constexpr std::size_t kClassificationBatchSize = 64;
// The batch query's limit is clamped into 1..1000.
inline constexpr std::uint32_t kClassificationBatchQueryMax = 1000;

// One stored message's signal text, as the Gmail category refresh reads it.
struct MailSignalMetadata {
    std::string id;
    std::int64_t uid = 0;
    std::string classification_signals;
};

}  // namespace pelso
