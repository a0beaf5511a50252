#pragma once

// Strict reading of result columns by name: a value of another storage type, or NULL in a column read
// as required, fails the whole read instead of turning into an empty text or a zero.

#include "pelso/storage/db.hpp"
#include "pelso/support/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelso::storage_detail {

std::string required_text(const db::Statement& row, std::string_view column);
std::optional<std::string> optional_text(const db::Statement& row, std::string_view column);
std::int64_t required_int64(const db::Statement& row, std::string_view column);
std::optional<std::int64_t> optional_int64(const db::Statement& row, std::string_view column);
bool required_bool(const db::Statement& row, std::string_view column);
std::optional<double> optional_real(const db::Statement& row, std::string_view column);
// RFC 3339 text, any offset.
Timestamp required_time(const db::Statement& row, std::string_view column);

}  // namespace pelso::storage_detail
