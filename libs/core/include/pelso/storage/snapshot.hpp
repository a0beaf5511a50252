#pragma once

#include <cstdint>
#include <optional>

namespace pelso {

// One UID of a staged server inventory with its flags.
struct StagedSnapshotItem {
    std::uint32_t uid = 0;
    bool is_read = false;
    bool is_flagged = false;
};

// Whether a finalize replaces the mailbox's rows with the staged records.
enum class SnapshotReplacementMode { None, Staged };

// The highest UID a finalize records in the mailbox's sync state: the largest staged UID, or a value
// the caller supplies (absent means NULL).
struct SnapshotHighestUid {
    bool largest_staged = true;
    std::optional<std::uint32_t> supplied;

    static SnapshotHighestUid LargestStaged() { return {true, std::nullopt}; }
    static SnapshotHighestUid Supplied(std::optional<std::uint32_t> uid) { return {false, uid}; }
};

}  // namespace pelso
