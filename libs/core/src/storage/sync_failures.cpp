#include "pelso/storage/store.hpp"
#include "pelso/support/base64.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/unicode.hpp"

#include <algorithm>
#include <limits>

namespace pelso {

namespace {

// Most UIDs one backlog query of unscanned recipient headers returns.
constexpr std::uint32_t kMaxUnscannedRecipientHeaderUids = 100;

// Well-formed UTF-8: no stray or missing continuation bytes, overlong forms, surrogates, or values
// beyond U+10FFFF.
bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto b0 = static_cast<unsigned char>(s[i]);
        size_t len;
        char32_t c, min;
        if (b0 < 0x80) {
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2, c = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, c = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, c = b0 & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            c = (c << 6) | (b & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

bool fits_uid(std::int64_t value) { return value >= 0 && value <= std::numeric_limits<std::uint32_t>::max(); }

// A snippet that is still the base64 text of an HTML part: strict base64 of UTF-8 text whose first
// non-blank character opens a tag.
bool is_encoded_html_snippet(std::string_view snippet) {
    auto bytes = base64_decode(snippet);
    if (!bytes) return false;
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_valid_utf8(text)) return false;
    text = trim_start_unicode_whitespace(text);
    return !text.empty() && text.front() == '<';
}

}  // namespace

void Store::record_mailbox_sync_failure(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid,
                                        std::string_view stage, std::string_view error) const {
    if (uid == 0) throw Error("mailbox sync failure contains UID 0");
    auto conn = pool().acquire();
    conn->prepare(
            "INSERT INTO mailbox_sync_failures(account_id, mailbox, uid, stage, error, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(account_id, mailbox, uid) DO UPDATE SET "
            "stage=excluded.stage, error=excluded.error, updated_at=excluded.updated_at")
        .bind_all(account_id.to_string(), mailbox, uid, stage, error, format_store_time(now_utc()))
        .run();
}

void Store::clear_mailbox_sync_failure(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid) const {
    auto conn = pool().acquire();
    conn->prepare("DELETE FROM mailbox_sync_failures WHERE account_id = ? AND mailbox = ? AND uid = ?")
        .bind_all(account_id.to_string(), mailbox, uid)
        .run();
}

std::vector<std::uint32_t> Store::mailbox_sync_failure_uids(const Uuid& account_id, std::string_view mailbox) const {
    auto conn = pool().acquire();
    auto stmt = conn->prepare(
        "SELECT uid FROM mailbox_sync_failures WHERE account_id = ? AND mailbox = ? "
        "ORDER BY updated_at ASC, uid ASC");
    stmt.bind_all(account_id.to_string(), mailbox);
    std::vector<std::uint32_t> uids;
    while (stmt.step()) {
        auto uid = stmt.get<std::int64_t>("uid");
        if (!fits_uid(uid)) throw Error("stored failed mailbox UID is invalid");
        uids.push_back(static_cast<std::uint32_t>(uid));
    }
    return uids;
}

std::vector<std::uint32_t> Store::mime_encoded_snippet_uids(const Uuid& account_id, std::string_view mailbox) const {
    auto conn = pool().acquire();
    auto stmt = conn->prepare(
        "SELECT uid, snippet FROM messages WHERE account_id = ? AND mailbox = ? AND trim(body_text) = '' "
        "AND trim(snippet) != '' ORDER BY received_at DESC, uid DESC");
    stmt.bind_all(account_id.to_string(), mailbox);
    std::vector<std::uint32_t> uids;
    while (stmt.step()) {
        auto uid = stmt.get<std::int64_t>("uid");
        if (is_encoded_html_snippet(stmt.get<std::string>("snippet")) && fits_uid(uid))
            uids.push_back(static_cast<std::uint32_t>(uid));
    }
    return uids;
}

std::vector<std::uint32_t> Store::unscanned_recipient_header_uids(const Uuid& account_id, std::string_view mailbox,
                                                                  std::uint32_t limit) const {
    limit = std::clamp<std::uint32_t>(limit, 1, kMaxUnscannedRecipientHeaderUids);
    auto conn = pool().acquire();
    auto stmt = conn->prepare(
        "SELECT uid FROM messages WHERE account_id = ? AND mailbox = ? AND recipient_headers_scanned = 0 "
        "ORDER BY received_at DESC, uid DESC LIMIT ?");
    stmt.bind_all(account_id.to_string(), mailbox, limit);
    std::vector<std::uint32_t> uids;
    while (stmt.step()) {
        auto uid = stmt.get<std::int64_t>("uid");
        if (fits_uid(uid)) uids.push_back(static_cast<std::uint32_t>(uid));
    }
    return uids;
}

}  // namespace pelso
