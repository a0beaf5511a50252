#include "pelso/storage/store.hpp"
#include "pelso/support/base64.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/text.hpp"

#include <algorithm>
#include <limits>

namespace pelso {

namespace {

// Most UIDs one backlog query of unscanned recipient headers returns.
constexpr std::uint32_t kMaxUnscannedRecipientHeaderUids = 100;

bool fits_uid(std::int64_t value) { return value >= 0 && value <= std::numeric_limits<std::uint32_t>::max(); }

// A snippet that is still the base64 text of an HTML part: strict base64 of UTF-8 text whose first
// non-blank character opens a tag.
bool is_encoded_html_snippet(std::string_view snippet) {
    auto bytes = base64_decode(snippet);
    if (!bytes) return false;
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!text::is_valid_utf8(text)) return false;
    text = text::trim_start(text);
    return !text.empty() && text.front() == '<';
}

std::vector<std::uint32_t> failure_uids(db::Statement& stmt) {
    std::vector<std::uint32_t> uids;
    while (stmt.step()) {
        auto uid = stmt.get<std::int64_t>("uid");
        if (!fits_uid(uid)) throw Error("stored failed mailbox UID is invalid");
        uids.push_back(static_cast<std::uint32_t>(uid));
    }
    return uids;
}

}  // namespace

void Store::record_mailbox_sync_failure(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid,
                                        std::string_view stage, std::string_view error) const {
    if (uid == 0) throw Error("mailbox sync failure contains UID 0", ErrorKind::invalid_input);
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

void Store::clear_mailbox_sync_failures(const Uuid& account_id, std::string_view mailbox,
                                        const std::vector<std::uint32_t>& uids) const {
    if (uids.empty()) return;
    auto conn = pool().acquire();
    const std::string account = account_id.to_string();
    // One commit for the batch: each autocommit DELETE took the write lock and committed on its own.
    db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
    for (auto uid : uids)
        conn->prepare("DELETE FROM mailbox_sync_failures WHERE account_id = ? AND mailbox = ? AND uid = ?")
            .bind_all(account, mailbox, uid)
            .run();
    tx.commit();
}

std::vector<std::uint32_t> Store::mailbox_sync_failure_uids(const Uuid& account_id, std::string_view mailbox) const {
    auto conn = pool().acquire();
    auto stmt = conn->prepare(
        "SELECT uid FROM mailbox_sync_failures WHERE account_id = ? AND mailbox = ? "
        "ORDER BY updated_at ASC, uid ASC");
    stmt.bind_all(account_id.to_string(), mailbox);
    return failure_uids(stmt);
}

std::vector<std::uint32_t> Store::mailbox_sync_failure_uids_in_stage(const Uuid& account_id,
                                                                     std::string_view mailbox,
                                                                     std::string_view stage) const {
    auto conn = pool().acquire();
    auto stmt = conn->prepare(
        "SELECT uid FROM mailbox_sync_failures WHERE account_id = ? AND mailbox = ? AND stage = ? ORDER BY uid ASC");
    stmt.bind_all(account_id.to_string(), mailbox, stage);
    return failure_uids(stmt);
}

std::vector<ParkedMessage> Store::parked_messages(const Uuid& account_id) const {
    auto conn = pool().acquire();
    auto stmt = conn->prepare(
        "SELECT mailbox, uid, error FROM mailbox_sync_failures WHERE account_id = ? AND stage = ? "
        "ORDER BY mailbox ASC, uid ASC");
    stmt.bind_all(account_id.to_string(), kSyncFailureStageOversized);
    std::vector<ParkedMessage> out;
    while (stmt.step()) {
        auto uid = stmt.get<std::int64_t>("uid");
        if (!fits_uid(uid)) continue;
        out.push_back({stmt.get<std::string>("mailbox"), static_cast<std::uint32_t>(uid), stmt.get<std::string>("error")});
    }
    return out;
}

std::vector<std::uint32_t> Store::mime_encoded_snippet_uids(const Uuid& account_id, std::string_view mailbox) const {
    auto conn = pool().acquire();
    // Only a snippet made of base64 characters alone, in whole groups of four, can decode; the test in SQL
    // passes over the ordinary snippets before they are sorted and copied out. Every sync asks this of
    // every mailbox: the condition is that of the partial index, word for word, so only its entries are
    // read, and naming the index makes the statement fail rather than scan when the two drift apart.
    auto stmt = conn->prepare(
        "SELECT uid, snippet FROM messages INDEXED BY messages_encoded_snippet_backlog "
        "WHERE account_id = ? AND mailbox = ? AND trim(body_text) = '' "
        "AND trim(snippet) != '' AND length(snippet) % 4 = 0 AND snippet NOT GLOB '*[^A-Za-z0-9+/=]*' "
        "ORDER BY received_at DESC, uid DESC");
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
