/*
 * Builds the catalogue row (MailSummary) for one IMAP message from its parsed header block and the
 * raw FETCH response lines. The shared fields come from common_row: the stable id, decoded
 * addresses and subject, canonical message ids, flags scanned from the response, and
 * classification signals. The received time comes from the first decodable Date header, else from
 * the response's INTERNALDATE, and the build throws when neither yields a time.
 * parse_catalog_message adds the attachment hint, the first usable List-Unsubscribe target, a
 * thread id and a snippet, while parse_header_message uses the row's own id as its thread id.
 */
#include "pelso/mail/mime/catalogue.hpp"

#include "mail/mime/gmime_support.hpp"
#include "mail/mime/text_util.hpp"
#include "pelso/mail/mime/addresses.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/mail/mime/signals.hpp"
#include "pelso/support/error.hpp"

#include <array>
#include <chrono>

namespace pelso::mime {

namespace {

using namespace std::chrono;

constexpr std::string_view no_date_message =
    "message has no valid Date header and the IMAP server omitted a valid INTERNALDATE";

// The instants a Timestamp can hold (nanoseconds in 64 bits).
constexpr std::int64_t min_unix_seconds = -9'223'372'036LL;
// The upper bound is one second below the lower bound's magnitude, so adding up to 999999
// microseconds in from_gdatetime cannot overflow the 64-bit nanosecond count.
constexpr std::int64_t max_unix_seconds = 9'223'372'035LL;

std::optional<Timestamp> from_gdatetime(GDateTime* dt) {
    gint64 seconds = g_date_time_to_unix(dt);
    // Out-of-range seconds give no value instead of a wrapped Timestamp; the fraction is added
    // afterwards as microseconds.
    if (seconds < min_unix_seconds || seconds > max_unix_seconds) return std::nullopt;
    return Timestamp(duration_cast<nanoseconds>(std::chrono::seconds(seconds)) +
                     microseconds(g_date_time_get_microsecond(dt)));
}

std::optional<Timestamp> date_header_instant(const ParsedMessage& message) {
    if (message.parts.empty()) return std::nullopt;
    detail::ensure_gmime();
    // Only the root part's headers are read, and the first Date header that GMime can decode wins;
    // undecodable ones are skipped.
    for (const auto& h : message.root().headers) {
        if (!text::iequals(h.name, "Date")) continue;
        // The header value is copied into a std::string so GMime gets a NUL-terminated C string.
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

// Reads at most `max` decimal digits from `pos` into `out` and advances `pos` past them; it
// succeeds when at least `min` were read, so read_digits("7-", pos, 1, 2, d) gives d == 7 and
// leaves pos on '-'.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t min, std::size_t max, int& out) {
    std::size_t start = pos;
    out = 0;
    while (pos < s.size() && pos - start < max && s[pos] >= '0' && s[pos] <= '9') out = out * 10 + (s[pos++] - '0');
    return pos - start >= min;
}

// Consumes `c` only when it is the next character; on a mismatch `pos` is left unchanged.
bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// Is `c` an ASCII alphanumeric character or '_'?
bool is_word_char(char c) {
    // Also true for '-' and '.', which fetch_flags uses to tell a lone FLAGS item from a longer
    // word that only starts with those letters.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// The thread id is the first whitespace-separated entry of References, else In-Reply-To, else
// Message-ID, else the row id; for " <a@x> <b@x>" it is "<a@x>".
std::string thread_id_of(const MailSummary& row) {
    if (row.reference_ids) {
        std::string_view refs = *row.reference_ids;
        auto start = refs.find_first_not_of(" \t\r\n");
        // A References value made only of whitespace falls through to In-Reply-To.
        if (start != std::string_view::npos) {
            auto end = refs.find_first_of(" \t\r\n", start);
            return std::string(refs.substr(start, end == std::string_view::npos ? end : end - start));
        }
    }
    if (row.in_reply_to && !row.in_reply_to->empty()) return *row.in_reply_to;
    if (row.message_id && !row.message_id->empty()) return *row.message_id;
    return row.id;
}

// The fields both builders fill the same way.
MailSummary common_row(const ParsedMessage& headers, const Uuid& account_id, std::string_view mailbox,
                       std::uint32_t uid, std::span<const std::string> lines) {
    // The row is marked headers-only, and the flags come from the last FLAGS list in `lines`.
    MailSummary row;
    row.id = stable_message_id(account_id, mailbox, uid);
    row.account_id = account_id.to_string();
    row.mailbox = std::string(mailbox);
    row.uid = uid;
    row.message_id = canonical_message_ids(decoded_header(headers, "Message-ID"));
    row.in_reply_to = canonical_message_ids(decoded_header(headers, "In-Reply-To"));
    row.reference_ids = canonical_message_ids(decoded_header(headers, "References"));
    row.subject = decoded_header(headers, "Subject");
    row.to_addresses = decoded_header(headers, "To");
    row.cc_addresses = decoded_header(headers, "Cc");
    row.bcc_addresses = decoded_header(headers, "Bcc");
    row.reply_to_addresses = decoded_header(headers, "Reply-To");
    auto flags = fetch_flags(lines);
    row.is_read = flags.is_read;
    row.is_flagged = flags.is_flagged;
    row.content_state = std::string(kContentHeadersOnly);
    row.classification_signals = classification_signals(headers, lines);
    return row;
}

}  // namespace

// Parses the IMAP date-time form "dd-Mon-yyyy hh:mm:ss +zzzz", where the day may have one digit
// and one leading space is allowed; e.g. "17-Jul-1996 02:44:25 -0700" gives 02:44:25 plus 420
// minutes, 09:44:25 UTC.
std::optional<Timestamp> parse_internal_date(std::string_view s) {
    static constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                "jul", "aug", "sep", "oct", "nov", "dec"};
    std::size_t pos = 0;
    if (pos < s.size() && s[pos] == ' ') ++pos;
    int day, year, hour, minute, second, zh, zm;
    if (!read_digits(s, pos, 1, 2, day) || !expect(s, pos, '-')) return std::nullopt;
    if (pos + 3 > s.size()) return std::nullopt;
    std::string month_text = text::ascii_lowercase(s.substr(pos, 3));
    pos += 3;
    unsigned month = 0;
    for (unsigned i = 0; i < months.size(); ++i)
        if (months[i] == month_text) month = i + 1;
    if (month == 0 || !expect(s, pos, '-')) return std::nullopt;
    if (!read_digits(s, pos, 4, 4, year) || !expect(s, pos, ' ')) return std::nullopt;
    if (!read_digits(s, pos, 2, 2, hour) || !expect(s, pos, ':') || !read_digits(s, pos, 2, 2, minute) ||
        !expect(s, pos, ':') || !read_digits(s, pos, 2, 2, second) || !expect(s, pos, ' '))
        return std::nullopt;
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
    int sign = s[pos++] == '-' ? -1 : 1;
    // The zone must be exactly four digits and must end the text, so trailing characters are
    // refused.
    if (!read_digits(s, pos, 2, 2, zh) || !read_digits(s, pos, 2, 2, zm) || pos != s.size()) return std::nullopt;
    // A second of 60 is accepted for a leap second, and year_month_day::ok below refuses days such
    // as 31-Feb.
    if (hour > 23 || minute > 59 || second > 60 || zm > 59) return std::nullopt;
    if (year < kFirstRepresentableYear || year > kLastRepresentableYear) return std::nullopt;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok()) return std::nullopt;
    auto local = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
    // The offset is subtracted because the local time is ahead of UTC by exactly that amount.
    auto offset = minutes(sign * (zh * 60 + zm));
    return Timestamp(duration_cast<nanoseconds>((local - offset).time_since_epoch()));
}

Timestamp message_received_at(const ParsedMessage& message, std::span<const std::string> lines) {
    // The Date header takes priority, and INTERNALDATE is looked for only when it gives nothing.
    if (auto instant = date_header_instant(message)) return *instant;
    static constexpr std::string_view marker = "INTERNALDATE \"";
    for (const auto& line : lines) {
        auto at = line.find(marker);
        if (at == std::string::npos) continue;
        auto start = at + marker.size();
        // The date is taken up to the next quote, and a line whose quoted value does not parse is
        // skipped in favour of later lines.
        auto end = line.find('"', start);
        if (end == std::string::npos) continue;
        if (auto t = parse_internal_date(std::string_view(line).substr(start, end - start))) return *t;
    }
    throw Error(std::string(no_date_message));
}

MessageFlags fetch_flags(std::span<const std::string> lines) {
    // Scans the joined response lines for every FLAGS item and keeps only the last parsed list;
    // when none is found, the default flags are returned.
    std::string joined = join_response_lines(lines);
    std::string_view s = joined;
    std::optional<MessageFlags> last;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        // Text inside quoted strings is skipped so that a FLAGS word inside, say, a quoted subject
        // is never taken as the item.
        if (c == '"') {
            // Skip a quoted string, honouring backslash escapes.
            for (++i; i < s.size() && s[i] != '"'; ++i)
                if (s[i] == '\\') ++i;
            // Steps past the closing quote; for an unclosed quote this moves `i` past the end and
            // the scan stops.
            ++i;
            continue;
        }
        // FLAGS counts only at the start of the text or after a space or '(', matched
        // case-insensitively.
        bool starts_item = (i == 0 || s[i - 1] == ' ' || s[i - 1] == '(') && text::istarts_with(s.substr(i), "FLAGS");
        if (!starts_item) {
            ++i;
            continue;
        }
        std::size_t p = i + 5;
        // A word character right after the name, as in "FLAGSX", means some other word, so
        // scanning resumes there.
        if (p < s.size() && is_word_char(s[p])) {
            i = p;
            continue;
        }
        while (p < s.size() && s[p] == ' ') ++p;
        if (p >= s.size() || s[p] != '(') {
            i = p;
            continue;
        }
        auto close = s.find(')', p);
        // A list with no ')' ends the scan, and an earlier complete list is still returned.
        if (close == std::string_view::npos) break;
        MessageFlags flags;
        std::string_view list = s.substr(p + 1, close - p - 1);
        std::size_t q = 0;
        while (q < list.size()) {
            while (q < list.size() && (list[q] == ' ' || list[q] == '\t' || list[q] == '\r' || list[q] == '\n')) ++q;
            std::size_t e = q;
            while (e < list.size() && list[e] != ' ' && list[e] != '\t' && list[e] != '\r' && list[e] != '\n') ++e;
            std::string_view flag = list.substr(q, e - q);
            if (text::iequals(flag, "\\Seen")) flags.is_read = true;
            if (text::iequals(flag, "\\Flagged")) flags.is_flagged = true;
            q = e;
        }
        last = flags;
        i = close + 1;
    }
    return last.value_or(MessageFlags{});
}

MailSummary parse_catalog_message(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid,
                                  std::span<const std::string> lines, std::string_view header_bytes,
                                  std::string snippet) {
    ParsedMessage headers = parse_header_block(header_bytes);
    // The received time is worked out first, so a message with no usable date throws before any
    // other field is filled.
    Timestamp received = message_received_at(headers, lines);
    FirstAddress from = parse_first_address(decoded_header(headers, "From"));

    MailSummary row = common_row(headers, account_id, mailbox, uid, lines);
    // A case-insensitive search for "attachment" anywhere in the joined response lines sets the
    // hint, such as an attachment disposition in a fetched body structure.
    row.has_attachments = text::ascii_lowercase(join_response_lines(lines)).find("attachment") != std::string::npos;
    // The first http, https or mailto URL across all List-Unsubscribe headers is kept, with mailto
    // stored as "mailto" and the web schemes as "web".
    for (const auto& value : header_values(headers, "List-Unsubscribe")) {
        for (auto& url : parse_list_urls(value)) {
            if (url.scheme != "http" && url.scheme != "https" && url.scheme != "mailto") continue;
            row.unsubscribe_kind = url.scheme == "mailto" ? "mailto" : "web";
            row.unsubscribe_url = std::move(url.serialized);
            break;
        }
        if (row.unsubscribe_kind) break;
    }
    // This must run after common_row has filled the reference ids, In-Reply-To and Message-ID it
    // reads.
    row.thread_id = thread_id_of(row);
    row.from_name = std::move(from.name);
    row.from_address = std::move(from.address);
    row.received_at = received;
    row.snippet = std::move(snippet);
    return row;
}

MailSummary parse_header_message(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid,
                                 std::span<const std::string> lines, std::string_view header_bytes) {
    ParsedMessage headers = parse_header_block(header_bytes);
    FirstAddress from = parse_first_address(decoded_header(headers, "From"));
    MailSummary row = common_row(headers, account_id, mailbox, uid, lines);
    row.received_at = message_received_at(headers, lines);
    row.from_name = std::move(from.name);
    row.from_address = std::move(from.address);
    // Header-only rows are not grouped with other messages: each one is its own thread.
    row.thread_id = row.id;
    return row;
}

}  // namespace pelso::mime
