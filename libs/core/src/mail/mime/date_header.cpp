#include "pelso/mail/mime/date_header.hpp"

#include "mail/mime/gmime_support.hpp"
#include "pelso/support/text.hpp"

#include <chrono>

namespace pelso::mime {

namespace {

using namespace std::chrono;

// The instants a Timestamp can hold (nanoseconds in 64 bits).
constexpr std::int64_t min_unix_seconds = -9'223'372'036LL;
constexpr std::int64_t max_unix_seconds = 9'223'372'035LL;

std::optional<Timestamp> from_gdatetime(GDateTime* dt) {
    gint64 seconds = g_date_time_to_unix(dt);
    if (seconds < min_unix_seconds || seconds > max_unix_seconds) return std::nullopt;
    return Timestamp(duration_cast<nanoseconds>(std::chrono::seconds(seconds)) +
                     microseconds(g_date_time_get_microsecond(dt)));
}

}  // namespace

std::optional<Timestamp> date_header_instant(const ParsedMessage& message) {
    if (message.parts.empty()) return std::nullopt;
    detail::ensure_gmime();
    for (const auto& h : message.root().headers) {
        if (!text::iequals(h.name, "Date")) continue;
        std::string value = h.raw_value;
        GDateTime* dt = g_mime_utils_header_decode_date(value.c_str());
        if (!dt) continue;
        auto instant = from_gdatetime(dt);
        g_date_time_unref(dt);
        // A date the clock cannot hold falls back to INTERNALDATE rather than to a later header.
        return instant;
    }
    return std::nullopt;
}

}  // namespace pelso::mime
