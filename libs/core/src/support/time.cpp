/*
 * Formats and parses timestamps as RFC 3339 text. format_with_offset writes the date and time in
 * UTC with the shortest exact fraction and appends a fixed suffix: "+00:00" for stored times, "Z"
 * for JSON. parse_rfc3339 reads a complete string with any offset and returns the UTC instant, or
 * nullopt for anything it cannot read in full. Unix-second conversions sit beside them.
 */
#include "pelso/support/time.hpp"

#include <cstdio>

namespace pelso {

using namespace std::chrono;

namespace {

std::string format_with_offset(Timestamp t, const char* offset) {
    // floor, not truncation, gives an instant before 1970 its own calendar day and a time of day
    // counted up from 0. One second before the epoch is 1969-12-31T23:59:59.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    auto tod = t - day;
    auto h = duration_cast<hours>(tod);
    auto m = duration_cast<minutes>(tod - h);
    auto s = duration_cast<seconds>(tod - h - m);
    auto ns = duration_cast<nanoseconds>(tod - h - m - s).count();
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()));
    std::string out(buf, static_cast<size_t>(n));
    // The fewest of 3, 6 or 9 digits that show the sub-second part exactly.
    if (ns != 0) {
        // Example: 1,500,000 ns gives ".001500" and 500,000,000 ns gives ".500".
        if (ns % 1'000'000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ns / 1'000'000));
        else if (ns % 1'000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(ns / 1'000));
        else
            n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
        out.append(buf, static_cast<size_t>(n));
    }
    out += offset;
    return out;
}

// Reads exactly count ASCII digits from pos, with no sign. It returns false if the run passes the
// end or holds a non-digit, and then leaves out unchanged.
bool digits(std::string_view s, size_t pos, size_t count, int& out) {
    if (pos + count > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

Timestamp now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_store_time(Timestamp t) { return format_with_offset(t, "+00:00"); }

std::string format_json_time(Timestamp t) { return format_with_offset(t, "Z"); }

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // digits checks its own bounds, so a short string fails before s[4] is read; after that the
    // size test covers every index up to 18.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    size_t pos = 19;
    long long frac_ns = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        // Each digit is weighted by a place value that starts at 10^8 ns and reaches 0 after nine
        // digits. So ".5" gives 500,000,000 and ".1234567891" gives 123,456,789.
        long long scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            frac_ns += (s[pos] - '0') * scale;  // digits beyond nanoseconds are dropped
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    int offset_minutes = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        // The offset must have the form ±HH:MM; the pos + 3 >= size test guards the read of s[pos
        // + 3].
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        // UTC is local time minus the offset: 12:00+05:30 is 330 minutes ahead of UTC, so it
        // becomes 06:30Z.
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // Day validity is left to year_month_day::ok below, which rejects 2023-02-30; seconds up to 60
    // let a leap second through.
    if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    if (y < kFirstRepresentableYear || y > kLastRepresentableYear) return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    // A leap second reads as the last nanosecond-exact instant of its minute plus one second.
    Timestamp t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{frac_ns};
    return t - minutes{offset_minutes};
}

// Floors, so half a second before the epoch gives -1.
std::int64_t unix_seconds(Timestamp t) { return floor<seconds>(t).time_since_epoch().count(); }

Timestamp from_unix_seconds(std::int64_t s) { return Timestamp{seconds{s}}; }

}  // namespace pelso
