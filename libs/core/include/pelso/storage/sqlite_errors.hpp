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

}  // namespace pelso
