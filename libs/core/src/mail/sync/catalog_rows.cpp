/*
 * Turns fetched IMAP data into MailSummary rows for the catalog. parse_catalog_message builds
 * header rows with a snippet, an attachment hint and an unsubscribe link; parse_header_message
 * builds plain header rows; parse_message parses a whole message on the blocking pool, adds bodies
 * and attachments, then reads the unsubscribe action through the DKIM verifier. Each path starts
 * from common_row, takes the received time from the Date header or else from INTERNALDATE, and
 * reads flags and structure from the FETCH response lines.
 */
#include "pelso/mail/sync/catalog_rows.hpp"

#include "pelso/support/text.hpp"
#include "pelso/async/runtime.hpp"
#include "pelso/mail/imap/response.hpp"
#include "pelso/mail/mime/attachment_extraction.hpp"
#include "pelso/mail/mime/body_selection.hpp"
#include "pelso/mail/mime/complete_message.hpp"
#include "pelso/mail/mime/date_header.hpp"
#include "pelso/mail/mime/html_resources.hpp"
#include "pelso/mail/mime/html_text.hpp"
#include "pelso/mail/mime/snippet.hpp"
#include "pelso/mail/mime/addresses.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/mail/mime/signals.hpp"
#include "pelso/storage/threading.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"

#include <array>
#include <chrono>

namespace pelso::mail {

namespace {

using namespace std::chrono;
using namespace mime;

constexpr std::string_view no_date_message =
    "message has no valid Date header and the IMAP server omitted a valid INTERNALDATE";

// Reads between min and max digits from pos; "7-" with min 1 and max 2 gives 7 and stops at '-'.
// False when fewer than min digits were read, with pos already moved past the ones read.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t min, std::size_t max, int& out) {
    std::size_t start = pos;
    out = 0;
    while (pos < s.size() && pos - start < max && s[pos] >= '0' && s[pos] <= '9') out = out * 10 + (s[pos++] - '0');
    return pos - start >= min;
}

// A fetched header block: most are plain and read directly, the rest by the MIME library.
ParsedMessage catalog_headers(std::string_view bytes) {
    // When the plain reader returns nothing, the MIME library parses the block instead.
    if (auto plain = parse_plain_header_block(bytes)) return std::move(*plain);
    return parse_header_block(bytes);
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

using namespace mime;

MailSummary common_row(const ParsedMessage& headers, const Uuid& account_id, std::string_view mailbox,
                       std::uint32_t uid, std::span<const std::string> lines) {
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
    // Every row starts as headers only; parse_message raises it to "complete".
    row.content_state = std::string(kContentHeadersOnly);
    row.classification_signals = classification_signals(headers, lines);
    return row;
}

std::optional<Timestamp> parse_internal_date(std::string_view s) {
    static constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                "jul", "aug", "sep", "oct", "nov", "dec"};
    std::size_t pos = 0;
    // One leading space is accepted, as a space-padded one-digit day has one.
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
    // The zone must be exactly four digits and end the string; any trailing text rejects the date.
    if (!read_digits(s, pos, 2, 2, zh) || !read_digits(s, pos, 2, 2, zm) || pos != s.size()) return std::nullopt;
    // A second of 60 is accepted; the zone hour is not range-checked beyond its two digits.
    if (hour > 23 || minute > 59 || second > 60 || zm > 59) return std::nullopt;
    if (year < kFirstRepresentableYear || year > kLastRepresentableYear) return std::nullopt;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(static_cast<unsigned>(day))};
    // ok() rejects days the month lacks, such as day 31 in a 30-day month or 29 February outside a
    // leap year.
    if (!ymd.ok()) return std::nullopt;
    auto local = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
    auto offset = minutes(sign * (zh * 60 + zm));
    // The local time minus the offset gives UTC: 10:00:00 at +0200 has an offset of 120 minutes
    // and yields 08:00:00 UTC.
    return Timestamp(duration_cast<nanoseconds>((local - offset).time_since_epoch()));
}

Timestamp message_received_at(const ParsedMessage& message, std::span<const std::string> lines) {
    // The Date header wins; INTERNALDATE is used only when that header gives no instant, and the
    // first parsable one is taken.
    if (auto instant = date_header_instant(message)) return *instant;
    for (const auto& fetch : imap::fetch_responses(lines))
        if (fetch.internal_date)
            if (auto t = parse_internal_date(*fetch.internal_date)) return *t;
    // With neither, the message gets no row and the caller sees this error.
    throw Error(std::string(no_date_message));
}

MessageFlags fetch_flags(std::span<const std::string> lines) {
    MessageFlags flags;
    for (const auto& fetch : imap::fetch_responses(lines)) {
        // Each FETCH carrying FLAGS overwrites the flags, so the last one wins; without any, both
        // stay at their defaults.
        if (!fetch.flags) continue;
        flags.is_read = fetch.has_flag("\\Seen");
        flags.is_flagged = fetch.has_flag("\\Flagged");
    }
    return flags;
}

bool body_structure_mentions_attachment(std::span<const std::string> lines) {
    for (const auto& fetch : imap::fetch_responses(lines)) {
        if (!fetch.body_structure) continue;
        // Any text of the structure: a disposition, a parameter, a file name.
        std::vector<const imap::ImapValue*> pending{&*fetch.body_structure};
        while (!pending.empty()) {
            const imap::ImapValue* value = pending.back();
            pending.pop_back();
            for (const auto& item : value->items) pending.push_back(&item);
            if (value->has_text() && text::ascii_lowercase(value->text).find("attachment") != std::string::npos)
                return true;
        }
    }
    return false;
}

MailSummary parse_catalog_message(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid,
                                  std::span<const std::string> lines, std::string_view header_bytes,
                                  std::string snippet) {
    ParsedMessage headers = catalog_headers(header_bytes);
    Timestamp received = message_received_at(headers, lines);
    FirstAddress from = parse_first_address(decoded_header(headers, "From"));

    MailSummary row = common_row(headers, account_id, mailbox, uid, lines);
    row.has_attachments = body_structure_mentions_attachment(lines);
    // The first http, https or mailto URL across all List-Unsubscribe values is kept; http and
    // https are both "web", other schemes are skipped.
    for (const auto& value : header_values(headers, "List-Unsubscribe")) {
        for (auto& url : parse_list_urls(value)) {
            if (url.scheme != "http" && url.scheme != "https" && url.scheme != "mailto") continue;
            row.unsubscribe_kind = url.scheme == "mailto" ? "mailto" : "web";
            row.unsubscribe_url = std::move(url.serialized);
            break;
        }
        if (row.unsubscribe_kind) break;
    }
    // The key the account's thread rebuild gives a row that joins no other, so the rebuild after the sync
    // rewrites only the rows that do join one.
    row.thread_id = thread_key_of(row.reference_ids, row.in_reply_to, row.message_id, row.id);
    row.from_name = std::move(from.name);
    row.from_address = std::move(from.address);
    row.received_at = received;
    row.snippet = std::move(snippet);
    return row;
}

MailSummary parse_header_message(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid,
                                 std::span<const std::string> lines, std::string_view header_bytes) {
    ParsedMessage headers = catalog_headers(header_bytes);
    FirstAddress from = parse_first_address(decoded_header(headers, "From"));
    MailSummary row = common_row(headers, account_id, mailbox, uid, lines);
    row.received_at = message_received_at(headers, lines);
    row.from_name = std::move(from.name);
    row.from_address = std::move(from.address);
    // A header-only row is its own thread.
    row.thread_id = row.id;
    return row;
}

asio::awaitable<MailSummary> parse_message(Account account, std::string mailbox, std::uint32_t uid,
                                           std::vector<std::string> lines, std::string raw,
                                           std::optional<mail::DkimVerifier> authenticator) {
    // Everything but the DKIM check is CPU work on the message: done on the blocking pool.
    struct Parsed {
        ParsedMessage message;
        MailSummary row;
    };
    // The by-reference captures hold because the coroutine frame outlives run_blocking.
    auto run_parse_complete_message = [&]() -> Parsed {
        Parsed p;
        p.message = parse_complete_message(raw);
        const ParsedMessage& message = p.message;
        Timestamp received_at = message_received_at(message, lines);
        FirstAddress from = parse_first_address(decoded_header(message, "From"));
        MailSummary& row = p.row;
        row = common_row(message, account.id, mailbox, uid, lines);
        row.received_at = received_at;
        SelectedBodies bodies = select_bodies(message);
        row.attachments = extract_attachments_from_raw(message, raw, row.id, bodies.html);
        if (bodies.html) bodies.html = resolve_inline_images_from_raw(std::move(*bodies.html), message, raw);
        // HTML becomes text only when the text body is blank, so the snippet and body_text still
        // have content for HTML-only mail.
        if (text::trim(bodies.text).empty() && bodies.html) bodies.text = html_to_text(*bodies.html);
        row.snippet = clean_snippet(bodies.text);
        row.thread_id = row.id;
        row.from_name = from.name;
        row.from_address = from.address;
        row.body_text = std::move(bodies.text);
        row.body_html = std::move(bodies.html);
        row.content_state = "complete";
        // Set from the extracted attachments, not from the body-structure hint used for header
        // rows.
        row.has_attachments = !row.attachments.empty();
        return p;
    };
    Parsed parsed = co_await async::run_blocking(run_parse_complete_message);
    // The action comes from the full message checked with the verifier; when none is found, the
    // unsubscribe fields stay empty.
    if (auto action = co_await extract_unsubscribe(parsed.message, std::move(authenticator))) {
        parsed.row.unsubscribe_kind = action->kind;
        parsed.row.unsubscribe_url = action->url;
    }
    co_return std::move(parsed.row);
}

}  // namespace pelso::mail
