/*
 * Imports an older desktop profile's tables into the current schema in one immediate transaction.
 * Rows are read through strict column readers that fail on NULL or on a value of the wrong SQLite
 * type, then converted. Accounts take settings from their old capabilities JSON and a provider
 * preset, and mailboxes with a UIDVALIDITY seed catalogue and sync state. Messages go in
 * header-only, with dates read by a small RFC 2822 parser that shares Cursor with the store-time
 * parser. The old tables are then dropped and an app_meta marker is written;
 * legacy_profile_pending reads that marker and the schema table to decide whether an import is
 * due.
 */
#include "storage/legacy_profile.hpp"
#include "storage/db_internal.hpp"

#include "pelso/account/account.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/text.hpp"
#include "pelso/support/uuid.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace pelso::legacy {

namespace {

using db::Statement;

// This list is both the order in which the import drops the old tables and the set of names whose
// presence makes an import pending.
constexpr std::array<std::string_view, 10> kDropOrder = {
    "legacy_message_bodies", "legacy_thread_messages", "legacy_messages",  "legacy_sync_state",
    "legacy_local_drafts",   "legacy_operation_queue", "legacy_audit_log", "legacy_threads",
    "legacy_mailboxes",      "legacy_accounts"};

// ---- strict column reading: NULL in a required column, or a value of another type, fails

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

// Reads the storage class of a column in the current row, so it is valid only after step returned
// a row. No conversion is allowed; e.g. an INTEGER where TEXT is wanted fails with "expected TEXT,
// found INTEGER", and NULL passes only when nullable.
int checked_type(const Statement& st, std::string_view column, int wanted, bool nullable) {
    int type = sqlite3_column_type(db::raw_handle(st), st.column_index(column));
    if (type == SQLITE_NULL) {
        if (nullable) return type;
        throw Error("error occurred while decoding column \"" + std::string(column) + "\": unexpected null");
    }
    if (type != wanted)
        throw Error("error occurred while decoding column \"" + std::string(column) + "\": expected " +
                    type_name(wanted) + ", found " + type_name(type));
    return type;
}

std::string text(const Statement& st, std::string_view column) {
    checked_type(st, column, SQLITE_TEXT, false);
    return st.get<std::string>(column);
}

// The optional readers turn NULL into nullopt but still reject a value of another type.
std::optional<std::string> optional_text(const Statement& st, std::string_view column) {
    if (checked_type(st, column, SQLITE_TEXT, true) == SQLITE_NULL) return std::nullopt;
    return st.get<std::string>(column);
}

std::int64_t integer(const Statement& st, std::string_view column) {
    checked_type(st, column, SQLITE_INTEGER, false);
    return st.get<std::int64_t>(column);
}

std::optional<std::int64_t> optional_integer(const Statement& st, std::string_view column) {
    if (checked_type(st, column, SQLITE_INTEGER, true) == SQLITE_NULL) return std::nullopt;
    return st.get<std::int64_t>(column);
}

// ---- rows of the old tables

struct LegacyAccountRow {
    std::string id, email;
    std::optional<std::string> display_name;
    std::string host;
    std::int64_t port, tls;
    std::string username, provider_capabilities, created_at;
};

struct LegacyMailboxRow {
    std::string account_id, mailbox, remote_name;
    std::optional<std::int64_t> uid_validity;
};

struct LegacyMessageRow {
    std::string id, account_id, mailbox;
    std::int64_t uid;
    std::optional<std::string> message_id, in_reply_to, reference_ids, thread_id, subject;
    std::string from_address, to_addresses;
    std::optional<std::string> date;
    std::string flags;
    std::optional<std::string> snippet;
};

// Accounts are read oldest first, ordered by their old creation text.
std::vector<LegacyAccountRow> read_accounts(db::Connection& c) {
    auto st = c.prepare_uncached(
        "SELECT id, email, displayName AS display_name, host, port, tls, username, providerCapabilities AS "
        "provider_capabilities, createdAt AS created_at FROM legacy_accounts ORDER BY createdAt");
    std::vector<LegacyAccountRow> rows;
    while (st.step())
        rows.push_back({text(st, "id"), text(st, "email"), optional_text(st, "display_name"), text(st, "host"),
                        integer(st, "port"), integer(st, "tls"), text(st, "username"),
                        text(st, "provider_capabilities"), text(st, "created_at")});
    return rows;
}

// The old path serves as both the local mailbox key and the remote name.
std::vector<LegacyMailboxRow> read_mailboxes(db::Connection& c) {
    auto st = c.prepare_uncached(
        "SELECT accountId AS account_id, path AS mailbox, path AS remote_name, uidValidity AS uid_validity FROM "
        "legacy_mailboxes");
    std::vector<LegacyMailboxRow> rows;
    while (st.step())
        rows.push_back({text(st, "account_id"), text(st, "mailbox"), text(st, "remote_name"),
                        optional_integer(st, "uid_validity")});
    return rows;
}

// The inner join takes each message's mailbox path from its mailbox row, so a message whose
// mailboxId matches no mailbox is not read.
std::vector<LegacyMessageRow> read_messages(db::Connection& c) {
    auto st = c.prepare_uncached(
        "SELECT m.id, m.accountId AS account_id, mb.path AS mailbox, m.uid, m.messageId AS message_id, m.inReplyTo "
        "AS in_reply_to, m.referencesJson AS reference_ids, m.threadId AS thread_id, m.subject, m.fromAddress AS "
        "from_address, m.toAddresses AS to_addresses, m.date, m.flags, m.snippet FROM legacy_messages m JOIN "
        "legacy_mailboxes mb ON mb.id = m.mailboxId");
    std::vector<LegacyMessageRow> rows;
    while (st.step())
        rows.push_back({text(st, "id"), text(st, "account_id"), text(st, "mailbox"), integer(st, "uid"),
                        optional_text(st, "message_id"), optional_text(st, "in_reply_to"),
                        optional_text(st, "reference_ids"), optional_text(st, "thread_id"),
                        optional_text(st, "subject"), text(st, "from_address"), text(st, "to_addresses"),
                        optional_text(st, "date"), text(st, "flags"), optional_text(st, "snippet")});
    return rows;
}

// IMAP settings come from the row; SMTP settings and the default archive and spam mailboxes come
// from the preset matched by host or address. An id that is not a UUID, or a port outside 0 to
// 65535, throws and fails the whole import, while capabilities that are not valid JSON only lose
// their overrides.
Account to_account(const LegacyAccountRow& row) {
    auto id = Uuid::parse(row.id);
    if (!id)
        throw Error("invalid UUID text").with_context("legacy account " + row.email + " has an invalid ID");
    const ProviderPreset& preset = legacy_preset(row.host, row.email);
    json::Json settings;
    try {
        settings = json::Json::parse(row.provider_capabilities);
    } catch (const std::exception&) {
        settings = nullptr;
    }
    if (row.port < 0 || row.port > 65535)
        throw Error("out of range integral type conversion attempted")
            .with_context("legacy account has an invalid IMAP port");

    Account a;
    a.id = *id;
    a.email = row.email;
    a.account_name = row.email;
    a.display_name = row.display_name.value_or(row.email);
    a.provider_id = std::string(preset.id);
    a.auth.method = AccountAuth::Password{row.username};
    a.imap_host = row.host;
    a.imap_port = static_cast<std::uint16_t>(row.port);
    // tls 0 means STARTTLS, and any other value means TLS.
    a.imap_security = row.tls == 0 ? Security::StartTls : Security::Tls;
    a.smtp_host = std::string(preset.smtp_host);
    a.smtp_port = preset.smtp_port;
    a.smtp_security = preset.smtp_security;
    // A non-blank string in the old capabilities overrides the preset's mailbox.
    a.archive_mailbox = legacy_capability(settings, "archiveMailbox").value_or(std::string(preset.archive_mailbox));
    a.spam_mailbox = legacy_capability(settings, "spamMailbox").value_or(std::string(preset.spam_mailbox));
    a.enabled = true;
    a.created_at = legacy_created_at(row.created_at);
    return a;
}

// ---- dates

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A read position over the text: the parsers advance i as they match and call at_end to reject
// trailing text.
struct Cursor {
    std::string_view s;
    size_t i = 0;
    // Skips whitespace and parenthesised comments, which may nest and use backslash escapes; e.g.
    // " (a (b) \) c) 12" stops at "12". An unclosed comment leaves i at the end of the text.
    void skip_cfws() {
        for (;;) {
            while (i < s.size() && is_ws(s[i])) ++i;
            if (i < s.size() && s[i] == '(') {
                int depth = 0;
                for (; i < s.size(); ++i) {
                    if (s[i] == '\\') { ++i; continue; }
                    if (s[i] == '(') ++depth;
                    if (s[i] == ')' && --depth == 0) { ++i; break; }
                }
                if (depth != 0) return;
                continue;
            }
            return;
        }
    }
    bool eat(char c) {
        if (i < s.size() && s[i] == c) { ++i; return true; }
        return false;
    }
    // At least `min` and at most `max` digits; nullopt when fewer are there.
    std::optional<int> number(size_t min, size_t max) {
        size_t start = i;
        while (i < s.size() && i - start < max && text::is_ascii_digit(s[i])) ++i;
        if (i - start < min) {
            i = start;
            return std::nullopt;
        }
        int v = 0;
        std::from_chars(s.data() + start, s.data() + i, v);
        return v;
    }
    // Returns the run of ASCII letters lower-cased, or an empty string when none, so matching
    // against the month, weekday and zone tables ignores case.
    std::string word() {
        size_t start = i;
        while (i < s.size() && text::is_ascii_alpha(s[i])) ++i;
        return text::ascii_lowercase(s.substr(start, i - start));
    }
    bool at_end() const { return i == s.size(); }
};

// Subtracts the offset to reach UTC; e.g. 12:00 at +120 gives 10:00. Dates such as 31 April fail
// ymd.ok(), and a second of 60 is accepted and lands on the next minute.
std::optional<Timestamp> civil(int y, int mo, int d, int h, int mi, int sec, int offset_minutes) {
    using namespace std::chrono;
    // A year a timestamp cannot hold would overflow into another century (99999 became 2246).
    if (y < kFirstRepresentableYear || y > kLastRepresentableYear) return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    return Timestamp(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) - minutes(offset_minutes);
}

// A known name gives its fixed offset in minutes, e.g. "edt" gives -240. Empty text means no zone
// was written, and the parse then fails.
std::optional<int> zone_name_offset(const std::string& zone) {
    static const std::pair<const char*, int> names[] = {{"ut", 0},      {"gmt", 0},     {"est", -300}, {"edt", -240},
                                                        {"cst", -360},  {"cdt", -300},  {"mst", -420}, {"mdt", -360},
                                                        {"pst", -480},  {"pdt", -420}};
    for (const auto& [n, off] : names)
        if (zone == n) return off;
    // Military and other alphabetic zones carry no reliable meaning: taken as UTC (-0000).
    if (!zone.empty()) return 0;
    return std::nullopt;
}

// "+hhmm", "-hhmm", or with a colon when `colon_ok`.
std::optional<int> numeric_offset(Cursor& c, bool colon_ok) {
    int sign;
    if (c.eat('+')) sign = 1;
    else if (c.eat('-')) sign = -1;
    else return std::nullopt;
    auto hh = c.number(2, 2);
    if (!hh) return std::nullopt;
    if (colon_ok) c.eat(':');
    auto mm = c.number(2, 2);
    if (!mm || *mm > 59) return std::nullopt;
    return sign * (*hh * 60 + *mm);
}

// Reads "YYYY-MM-DD HH:MM:SS", followed when with_zone by " +HH:MM" or " +HHMM". Fields after the
// year take one or two digits, e.g. "2019-3-4 5:06:07 +0200" gives 03:06:07 UTC. Unlike RFC 2822
// dates, a second of 60 is rejected here.
std::optional<Timestamp> parse_store_like(std::string_view text, bool with_zone) {
    Cursor c{text};
    auto y = c.number(4, 4);
    if (!y || !c.eat('-')) return std::nullopt;
    auto mo = c.number(1, 2);
    if (!mo || !c.eat('-')) return std::nullopt;
    auto d = c.number(1, 2);
    if (!d || !c.eat(' ')) return std::nullopt;
    auto h = c.number(1, 2);
    if (!h || !c.eat(':')) return std::nullopt;
    auto mi = c.number(1, 2);
    if (!mi || !c.eat(':')) return std::nullopt;
    auto sec = c.number(1, 2);
    if (!sec) return std::nullopt;
    int offset = 0;
    if (with_zone) {
        if (!c.eat(' ')) return std::nullopt;
        auto off = numeric_offset(c, true);
        if (!off) return std::nullopt;
        offset = *off;
    }
    if (!c.at_end() || *mo < 1 || *mo > 12 || *sec > 59) return std::nullopt;
    return civil(*y, *mo, *d, *h, *mi, *sec, offset);
}

}  // namespace

// Reads an optional weekday and comma, the day, the month name, the year, hour:minute with
// optional seconds, then a numeric or named zone. Comments and whitespace may sit between tokens,
// and nothing may follow.
std::optional<Timestamp> parse_rfc2822(std::string_view text) {
    static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    static const char* weekdays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    Cursor c{text};
    c.skip_cfws();
    std::optional<int> weekday;
    if (c.i < text.size() && text::is_ascii_alpha(text[c.i])) {
        std::string w = c.word();
        for (int k = 0; k < 7; ++k)
            if (w == weekdays[k]) weekday = k;
        if (!weekday) return std::nullopt;
        c.skip_cfws();
        if (!c.eat(',')) return std::nullopt;
        c.skip_cfws();
    }
    auto d = c.number(1, 2);
    if (!d) return std::nullopt;
    c.skip_cfws();
    std::string mon = c.word();
    int mo = 0;
    for (int k = 0; k < 12; ++k)
        if (mon == months[k]) mo = k + 1;
    if (!mo) return std::nullopt;
    c.skip_cfws();
    size_t year_start = c.i;
    auto y = c.number(2, 9);
    if (!y) return std::nullopt;
    size_t year_digits = c.i - year_start;
    // Two-digit years below 50 become 20xx and the rest 19xx, and three-digit years add 1900: "49"
    // gives 2049, "50" gives 1950, "103" gives 2003.
    if (year_digits == 2) *y += *y < 50 ? 2000 : 1900;
    else if (year_digits == 3) *y += 1900;
    c.skip_cfws();
    auto h = c.number(2, 2);
    if (!h) return std::nullopt;
    c.skip_cfws();
    if (!c.eat(':')) return std::nullopt;
    c.skip_cfws();
    auto mi = c.number(2, 2);
    if (!mi) return std::nullopt;
    int sec = 0;
    c.skip_cfws();
    if (c.eat(':')) {
        c.skip_cfws();
        auto s = c.number(2, 2);
        if (!s) return std::nullopt;
        sec = *s;
        c.skip_cfws();
    }
    int offset;
    // A numeric zone is tried first; otherwise the next letters name the zone.
    if (auto off = numeric_offset(c, false)) {
        offset = *off;
    } else {
        auto zone = zone_name_offset(c.word());
        if (!zone) return std::nullopt;
        offset = *zone;
    }
    c.skip_cfws();
    if (!c.at_end()) return std::nullopt;
    // The time is built at offset 0 so the weekday check sees the date as written, and the zone is
    // subtracted afterwards. E.g. "Mon, 1 Jan 2001 23:30 -0500" passes the check and gives Tuesday
    // 04:30 UTC.
    auto t = civil(*y, mo, *d, *h, *mi, sec, 0);
    if (!t) return std::nullopt;
    if (weekday) {
        using namespace std::chrono;
        // c_encoding numbers Sunday 0, the same order as the weekdays table.
        if (weekday != static_cast<int>(std::chrono::weekday(floor<days>(*t)).c_encoding())) return std::nullopt;
    }
    return *t - std::chrono::minutes(offset);
}

// A JSON null left by unparseable capabilities, or any other non-object, gives nullopt.
std::optional<std::string> legacy_capability(const json::Json& settings, std::string_view key) {
    if (!settings.is_object()) return std::nullopt;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return std::nullopt;
    const auto& value = it->get_ref<const std::string&>();
    if (text::trim(value).empty()) return std::nullopt;
    return value;
}

// RFC 2822 is tried before RFC 3339, and a missing or unreadable date falls to Timestamp{}.
Timestamp legacy_received_at(const std::optional<std::string>& text) {
    if (text) {
        if (auto t = parse_rfc2822(*text)) return *t;
        if (auto t = parse_rfc3339(*text)) return *t;
    }
    return Timestamp{};
}

// Text that none of the three formats accepts takes the current time, so each run of the import
// can store a different value.
Timestamp legacy_created_at(std::string_view text) {
    if (auto t = parse_rfc3339(text)) return *t;
    if (auto t = parse_store_like(text, true)) return *t;
    if (auto t = parse_store_like(text, false)) return *t;
    return now_utc();
}

// A host that matches no preset falls back to detection from the email address.
const ProviderPreset& legacy_preset(std::string_view host, std::string_view email) {
    if (host.empty()) return *provider::by_id("custom");
    std::string wanted = text::ascii_lowercase(host);
    for (const auto& preset : provider::PROVIDER_PRESETS)
        if (!preset.imap_host.empty() && text::ascii_lowercase(preset.imap_host) == wanted) return preset;
    return provider::detect(email);
}

// The saved account's id comes from the same Uuid parse, so mailbox and message rows written
// through this carry the same text as the account row.
std::string legacy_account_id(std::string_view text) {
    if (auto id = Uuid::parse(text)) return id->to_string();
    return std::string(text);
}

// Any marker value other than "1" leaves the decision to the schema table.
bool legacy_profile_pending(db::Connection& conn) {
    auto marker = conn.query_text("SELECT value FROM app_meta WHERE key = 'legacy_desktop_profile_migrated'");
    if (marker == "1") return false;
    // One reading of the schema table for all of the old tables (every start asks).
    std::string sql = "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name IN (";
    for (std::size_t i = 0; i < kDropOrder.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += "))";
    auto st = conn.prepare(sql);
    // Each table name is bound to a placeholder rather than placed in the SQL text.
    for (std::size_t i = 0; i < kDropOrder.size(); ++i) st.bind(static_cast<int>(i) + 1, kDropOrder[i]);
    return st.step() && st.get<bool>(0);
}

}  // namespace pelso::legacy

namespace pelso {

// --- legacy profile import

void Store::restore_legacy_desktop_profile() const {
    using namespace legacy;
    auto conn = pool().acquire();
    // One transaction for the whole import: an interrupted import leaves nothing half-done, and the
    // next start, finding the old tables and no marker, runs it again from the beginning.
    db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
    // Another process may have completed the import while this one waited for the write lock.
    if (!legacy_profile_pending(*conn)) return;

    // Accounts are saved through tx, so they commit or vanish together with everything else.
    for (const auto& row : read_accounts(*conn)) save_account_in_transaction(tx, to_account(row));

    const std::string now = format_store_time(now_utc());
    for (const auto& row : read_mailboxes(*conn)) {
        // A mailbox without an old UIDVALIDITY gets no catalogue or sync row, but its messages are
        // still imported.
        if (!row.uid_validity) continue;
        const std::string account_id = legacy_account_id(row.account_id);
        // historical_complete starts at 0, so apply_complete_delta refuses CHANGEDSINCE deltas for
        // this mailbox until its history is marked complete. REPLACE overwrites any row already
        // under the same key.
        tx->prepare(
              "INSERT OR REPLACE INTO mailbox_catalog_state(account_id, mailbox, remote_name, uid_validity, "
              "remote_total, historical_complete, updated_at) VALUES (?, ?, ?, ?, 0, 0, ?)")
            .bind_all(account_id, row.mailbox, row.remote_name, *row.uid_validity, now)
            .run();
        tx->prepare(
              "INSERT OR REPLACE INTO mailbox_sync_state(account_id, mailbox, initialized_at, highest_uid, "
              "uid_validity) VALUES (?, ?, ?, NULL, ?)")
            .bind_all(account_id, row.mailbox, now, *row.uid_validity)
            .run();
    }

    auto messages = read_messages(*conn);
    for (const auto& m : messages) {
        // Flags are matched as lower-cased substrings, so the letter case of the old flags does
        // not matter.
        const std::string flags = text::ascii_lowercase(m.flags);
        // Messages enter header-only, with empty bodies and extra recipient lists and with
        // threading and recipients unscanned. A message with no old thread id is its own thread,
        // and the plain INSERT makes a clashing id fail the import.
        tx->prepare(
              "INSERT INTO messages(id, account_id, mailbox, uid, message_id, in_reply_to, reference_ids, thread_id, "
              "threading_scanned, recipient_headers_scanned, subject, from_name, from_address, to_addresses, "
              "cc_addresses, bcc_addresses, reply_to_addresses, received_at, snippet, body_text, body_html, "
              "content_state, unsubscribe_kind, unsubscribe_url, unsubscribe_scanned, is_read, is_flagged, "
              "has_attachments, category, classification_confidence, classification_source, classification_signals) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, NULL, ?, ?, '', '', '', ?, ?, '', NULL, 'headers_only', NULL, "
              "NULL, 0, ?, ?, 0, NULL, NULL, NULL, '')")
            .bind_all(m.id, legacy_account_id(m.account_id), m.mailbox, m.uid, m.message_id, m.in_reply_to,
                      m.reference_ids, m.thread_id.value_or(m.id), m.subject.value_or(""), m.from_address,
                      m.to_addresses, format_store_time(legacy_received_at(m.date)), m.snippet.value_or(""),
                      flags.find("\\\\seen") != std::string::npos, flags.find("\\\\flagged") != std::string::npos)
            .run();
    }

    // Once the old tables are gone and the marker is set, legacy_profile_pending returns false on
    // every later start.
    for (auto table : kDropOrder) tx->exec("DROP TABLE IF EXISTS " + std::string(table));
    tx->exec(
        "INSERT INTO app_meta(key, value) VALUES ('legacy_desktop_profile_migrated', '1') ON CONFLICT(key) DO UPDATE "
        "SET value=excluded.value");
    tx.commit();
}

}  // namespace pelso
