#pragma once

#include "pelso/support/error.hpp"

#include <string_view>

namespace pelso {

// True when the text contains "database is locked" or "database is busy" (case-sensitive).
bool is_sqlite_busy_message(std::string_view text);
// True when any layer of the error's chain passes is_sqlite_busy_message.
bool is_sqlite_busy(const Error& error);
// True when any layer of the error's chain contains "duplicate column name": another process added a
// column between this process's column reading and its ALTER TABLE.
bool is_sqlite_migration_race(const Error& error);

// What the person is told when the disk is full: the write that failed was rolled back, and the work
// resumes by itself once there is space.
inline constexpr std::string_view kDiskFullText =
    "The disk is full. Nothing was lost: Pelso carries on by itself once space is freed";
// True when any layer of the chain says the disk is full (SQLite's "database or disk is full", or the
// system's "No space left on device").
bool is_disk_full(const Error& error);
// The failure as the person sees it: a full disk named as such (the cause kept beneath it), any other
// failure unchanged.
Error naming_disk_full(const Error& error);

}  // namespace pelso
