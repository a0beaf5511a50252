#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pelso {

// An instant in UTC with nanosecond precision.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// Whole years a Timestamp can hold (it spans 1677-09-21 to 2262-04-11); readers of outside text refuse
// other years rather than overflow into a wrong instant.
inline constexpr int kFirstRepresentableYear = 1678;
inline constexpr int kLastRepresentableYear = 2261;

Timestamp now_utc();

// The store's form: RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, the fewest that
// are exact. Text order of this form is time order.
std::string format_store_time(Timestamp t);
// The JSON form: the same, ending in "Z".
std::string format_json_time(Timestamp t);
// Any RFC 3339 date-time ("T"/"t"/" " separator, "Z"/"z" or a numeric offset, any fraction digits),
// converted to UTC. Nothing but the date-time may stand in the text.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// Seconds since the Unix epoch and back.
std::int64_t unix_seconds(Timestamp t);
Timestamp from_unix_seconds(std::int64_t seconds);

}  // namespace pelso
