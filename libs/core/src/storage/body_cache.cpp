/*
 * Keeps fetched message bodies in two stores. One is a content cache for unflagged messages,
 * bounded by a byte budget and evicted least recently used first. The other is a starred copy for
 * flagged messages, which that budget never evicts. write_cache_entry and write_starred_copy work
 * inside a transaction opened by the caller. This lets store_fetched_message_content check the
 * fetch claim, update the message, pick a store and mark the message complete in one Immediate
 * transaction. Cache reads return only complete entries of unflagged messages and bump
 * last_accessed on each hit, and entries with unreadable or pre-presentation attachment metadata
 * are deleted on read.
 */
#include "pelso/storage/body_cache.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/log.hpp"
#include "pelso/support/time.hpp"
#include "pelso/storage/mail_summary.hpp"

#include <limits>

namespace pelso {

namespace {

// Recent messages in these mailboxes are evicted only after every other cache entry.
constexpr const char* kProtectedMailboxes = "('INBOX', 'Sent', 'Archive')";

// Only attachments offered as files are kept: embedded images already live inside body_html.
std::vector<Attachment> kept_attachments(std::vector<Attachment> attachments, std::string_view message_id) {
    // Every attachment's message_id is overwritten with this message's id before filtering, so the
    // stored metadata always names the message that owns it.
    std::vector<Attachment> kept;
    for (auto& a : attachments) {
        a.message_id = std::string(message_id);
        if (a.presentation == AttachmentPresentation::Downloadable || a.presentation == AttachmentPresentation::Both)
            kept.push_back(std::move(a));
    }
    return kept;
}

void delete_cache_row(db::Connection& conn, std::string_view message_id) {
    conn.prepare("DELETE FROM message_content_cache WHERE message_id = ?").bind_all(message_id).run();
}

}  // namespace

// Sums the four lengths, with absent optionals counting 0. The overflow check runs before each
// addition. For example, 1000 bytes of text, 5000 of HTML, no unsubscribe kind and "[]" give 6002.
std::int64_t cache_entry_byte_size(std::string_view body_text, const std::optional<std::string>& body_html,
                                   const std::optional<std::string>& unsubscribe_kind,
                                   std::string_view attachments_json) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t total = 0;
    for (std::uint64_t part : {std::uint64_t{body_text.size()}, std::uint64_t{body_html ? body_html->size() : 0},
                               std::uint64_t{unsubscribe_kind ? unsubscribe_kind->size() : 0},
                               std::uint64_t{attachments_json.size()}}) {
        if (part > kMax - total) throw Error("cached message content is too large", ErrorKind::budget);
        total += part;
    }
    return static_cast<std::int64_t>(total);
}

void Store::cache_message_content(std::string_view message_id, CachedMessageContent content, bool flagged) const {
    cache_message_content_with_budget(message_id, std::move(content), flagged, kMessageContentCacheBudget);
}

namespace {

// Writes the entry inside the caller's transaction and evicts down to the budget; an entry above the
// whole budget only drops the message's earlier entry.
void write_cache_entry(db::Connection& conn, std::string_view message_id, CachedMessageContent content, bool flagged,
                       std::int64_t budget) {
    // Attachments are filtered before measuring, so the size counts only the kept attachments'
    // JSON.
    content.attachments = kept_attachments(std::move(content.attachments), message_id);
    std::string list = attachments_to_json_text(content.attachments);
    std::int64_t size = cache_entry_byte_size(content.body_text, content.body_html, content.unsubscribe_kind, list);
    if (size > budget) {
        delete_cache_row(conn, message_id);
        return;
    }
    // INSERT ... SELECT adds a row only when the caller's flagged is 0 and the message exists
    // unflagged, and run() returns the rows changed. last_accessed is a counter, not a time: with
    // entries at 3 and 7, the new entry gets 8 and becomes the most recently used.
    auto written =
        conn.prepare(
                "INSERT INTO message_content_cache(message_id, content_state, body_text, body_html, unsubscribe_kind, "
                "attachments_json, byte_size, last_accessed) SELECT ?, 'complete', ?, ?, ?, ?, ?, "
                "(SELECT COALESCE(MAX(last_accessed), 0) + 1 FROM message_content_cache) WHERE ? = 0 AND EXISTS "
                "(SELECT 1 FROM messages WHERE id = ? AND is_flagged = 0) ON CONFLICT(message_id) DO UPDATE SET "
                "content_state = excluded.content_state, body_text = excluded.body_text, "
                "body_html = excluded.body_html, unsubscribe_kind = excluded.unsubscribe_kind, "
                "attachments_json = excluded.attachments_json, byte_size = excluded.byte_size, "
                "last_accessed = excluded.last_accessed")
            .bind_all(message_id, content.body_text, content.body_html, content.unsubscribe_kind, list, size, flagged,
                      message_id)
            .run();
    if (written == 0) {
        // Flagged or unknown messages are never served from the cache; drop any earlier entry.
        delete_cache_row(conn, message_id);
        return;
    }

    std::string cutoff = format_store_time(now_utc() - kMessageContentCacheProtectionWindow);
    auto total = conn.prepare("SELECT COALESCE(SUM(byte_size), 0) FROM message_content_cache");
    // Each run deletes one row, ranked as follows: entries outside the protection rule first, then
    // the smallest last_accessed, then message_id to break ties. Because of the join, cache rows
    // without a message are never candidates.
    auto evict = conn.prepare(
        std::string("DELETE FROM message_content_cache WHERE message_id = (SELECT message_id FROM (SELECT c.message_id "
                    "FROM message_content_cache c JOIN messages m ON m.id = c.message_id ORDER BY CASE WHEN m.mailbox IN ") +
        kProtectedMailboxes + " AND m.received_at >= ? THEN 1 ELSE 0 END, c.last_accessed, c.message_id LIMIT 1))");
    // The total is recomputed after every deletion. The loop stops once within budget, or when
    // nothing more can be evicted, which can leave the total above budget. The new entry can
    // itself be evicted if every other entry is protected.
    for (;;) {
        total.reset();
        if (!total.step() || total.get_int64(0) <= budget) break;
        evict.reset();
        if (evict.bind(1, cutoff).run() == 0) break;
    }
    // Resetting releases the SUM statement before the caller commits.
    total.reset();
}

// Replaces the starred copy inside the caller's transaction; false (nothing written) when the stored row
// is not flagged or is gone.
bool write_starred_copy(db::Connection& conn, std::string_view message_id, CachedMessageContent content) {
    auto attachments = kept_attachments(std::move(content.attachments), message_id);
    {
        // The flag is read in its own scope so the statement is finished before the writes. A
        // missing message or an unflagged one returns false with nothing written.
        auto flag = conn.prepare("SELECT is_flagged FROM messages WHERE id = ?");
        flag.bind_all(message_id);
        if (!flag.step() || !flag.get<bool>("is_flagged")) return false;
    }
    conn.prepare(
            "INSERT INTO starred_message_bodies(message_id, body_text, body_html, attachment_presentation_version, "
            "cached_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(message_id) DO UPDATE SET body_text=excluded.body_text, "
            "body_html=excluded.body_html, attachment_presentation_version=excluded.attachment_presentation_version, "
            "cached_at=excluded.cached_at")
        .bind_all(message_id, content.body_text, content.body_html, kStarredAttachmentPresentationVersion,
                  format_store_time(now_utc()))
        .run();
    // Old metadata is deleted before the new set is inserted, so an attachment that is no longer
    // there does not linger. The single insert statement is reset and reused for each row.
    conn.prepare("DELETE FROM starred_attachment_metadata WHERE message_id = ?").bind_all(message_id).run();
    auto insert = conn.prepare(
        "INSERT INTO starred_attachment_metadata(id, message_id, filename, mime_type, size_bytes, is_inline, "
        "presentation, is_potentially_unsafe) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    for (const auto& a : attachments) {
        insert.reset();
        insert.bind_all(a.id, a.message_id, a.filename, a.mime_type, a.size_bytes, a.is_inline,
                        to_string(a.presentation), a.is_potentially_unsafe);
        insert.run();
    }
    return true;
}

// Uses the same conditions as the cache read, so it reports whether the entry just written
// survived eviction and can be served.
bool readable_cache_entry(db::Connection& conn, std::string_view message_id) {
    auto row = conn.prepare(
        "SELECT 1 FROM message_content_cache c JOIN messages m ON m.id = c.message_id WHERE c.message_id = ? AND "
        "c.content_state = 'complete' AND m.is_flagged = 0");
    row.bind_all(message_id);
    bool found = row.step();
    row.reset();
    return found;
}

}  // namespace

void Store::cache_message_content_with_budget(std::string_view message_id, CachedMessageContent content,
                                              bool flagged, std::int64_t budget) const {
    auto conn = pool().acquire();
    // Immediate because writing may also delete entries and evict others, which needs the write
    // lock from the start.
    db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
    write_cache_entry(*conn, message_id, std::move(content), flagged, budget);
    tx.commit();
}

std::optional<CachedMessageContent> Store::cached_message_content(std::string_view message_id) const {
    auto conn = pool().acquire();
    // Even a hit writes last_accessed and a bad entry is deleted, so the write lock is taken
    // before the read.
    db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
    CachedMessageContent content;
    std::string list;
    {
        auto row = conn->prepare(
            "SELECT c.body_text, c.body_html, c.unsubscribe_kind, c.attachments_json FROM message_content_cache c "
            "JOIN messages m ON m.id = c.message_id WHERE c.message_id = ? AND c.content_state = 'complete' "
            "AND m.is_flagged = 0");
        row.bind_all(message_id);
        if (!row.step()) return std::nullopt;
        content.body_text = row.get<std::string>("body_text");
        content.body_html = row.get<std::optional<std::string>>("body_html");
        content.unsubscribe_kind = row.get<std::optional<std::string>>("unsubscribe_kind");
        list = row.get<std::string>("attachments_json");
    }
    try {
        // A parse failure deletes the row and commits that deletion, so the next read misses and
        // the body is fetched again.
        content.attachments = attachments_from_json_text(list);
    } catch (const std::exception& e) {
        spdlog::warn("discarding corrupt cached attachment metadata error=\"{}\" message_id={}", e.what(), message_id);
        delete_cache_row(*conn, message_id);
        tx.commit();
        return std::nullopt;
    }
    for (const auto& a : content.attachments) {
        if (a.presentation == AttachmentPresentation::Unknown) {
            // Written before presentations were recorded: fetch the body again.
            delete_cache_row(*conn, message_id);
            tx.commit();
            return std::nullopt;
        }
    }
    // A hit moves the entry to the highest last_accessed, putting it last in eviction order.
    conn->prepare(
            "UPDATE message_content_cache SET last_accessed = (SELECT COALESCE(MAX(last_accessed), 0) + 1 FROM "
            "message_content_cache) WHERE message_id = ?")
        .bind_all(message_id)
        .run();
    tx.commit();
    return content;
}

bool Store::cache_starred_message_content(std::string_view message_id, CachedMessageContent content) const {
    auto conn = pool().acquire();
    db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
    // False means the message is missing or not flagged, and the rollback leaves both starred
    // tables unchanged.
    if (!write_starred_copy(*conn, message_id, std::move(content))) {
        tx.rollback();
        return false;
    }
    tx.commit();
    return true;
}

// Only bodies of the current presentation version are returned. unsubscribe_kind comes from the
// messages row, and it stays unset when the message is gone. Attachments are limited to
// downloadable ones and ordered by filename, then id.
std::optional<CachedMessageContent> Store::starred_message_content(std::string_view message_id) const {
    auto conn = pool().acquire();
    db::Transaction tx(*conn);
    CachedMessageContent content;
    {
        auto body = conn->prepare(
            "SELECT body_text, body_html FROM starred_message_bodies WHERE message_id = ? AND "
            "attachment_presentation_version = ?");
        body.bind_all(message_id, kStarredAttachmentPresentationVersion);
        if (!body.step()) return std::nullopt;
        content.body_text = body.get<std::string>("body_text");
        content.body_html = body.get<std::optional<std::string>>("body_html");
    }
    {
        auto row = conn->prepare("SELECT unsubscribe_kind FROM messages WHERE id = ?");
        row.bind_all(message_id);
        if (row.step()) content.unsubscribe_kind = row.get<std::optional<std::string>>("unsubscribe_kind");
    }
    auto list = conn->prepare(
        "SELECT id, message_id, filename, mime_type, size_bytes, is_inline, presentation, is_potentially_unsafe "
        "FROM starred_attachment_metadata WHERE message_id = ? AND presentation IN ('downloadable', 'both') "
        "ORDER BY filename, id");
    list.bind_all(message_id);
    while (list.step()) content.attachments.push_back(from_row<Attachment>(list));
    list.reset();
    tx.commit();
    return content;
}

FetchedContentStorage Store::store_fetched_message_content(const MessageContentFetchClaim& claim, bool fetched_flagged,
                                                           bool has_attachments, CachedMessageContent content) const {
    const std::string& id = claim.message_id();
    auto conn = pool().acquire();
    // Immediate: the claim is checked under the write lock, so no takeover can slip in before the writes.
    db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
    {
        // The claim counts as held only when the fetch row still names this owner. Otherwise
        // nothing is written and claim_lost is returned.
        auto held = conn->prepare("SELECT 1 FROM message_content_fetches WHERE message_id = ? AND claim_owner = ?");
        held.bind_all(id, claim.owner());
        if (!held.step()) {
            held.reset();
            tx.rollback();
            return FetchedContentStorage::claim_lost;
        }
    }
    // Exactly one row must change. When the message is gone, nothing is written and not_stored is
    // returned.
    if (conn->prepare("UPDATE messages SET has_attachments = ? WHERE id = ?").bind_all(has_attachments, id).run() != 1) {
        tx.rollback();
        return FetchedContentStorage::not_stored;
    }
    auto stored = FetchedContentStorage::not_stored;
    // content is copied here and at the cache write, and moved only at its last use, because a
    // failed attempt still needs it for the fallback. For example, if a message is starred after
    // fetching, fetched_flagged is false, the cache insert skips the now-flagged message,
    // readable_cache_entry is false, and the starred copy is written.
    if (fetched_flagged && write_starred_copy(*conn, id, content)) {
        stored = FetchedContentStorage::starred;
    } else {
        write_cache_entry(*conn, id, content, false, kMessageContentCacheBudget);
        if (readable_cache_entry(*conn, id))
            stored = FetchedContentStorage::cache;
        else if (write_starred_copy(*conn, id, std::move(content)))
            stored = FetchedContentStorage::starred;
    }
    // A model result computed from the snippet alone is pending again once the body is here, so the
    // message is classified once from its body; its category stays meanwhile, so its conversation keeps
    // its place, and a category the person chose is never touched.
    if (stored != FetchedContentStorage::not_stored)
        conn->prepare(
                "UPDATE messages SET classification_source = CASE WHEN content_state != 'complete' AND "
                "classification_source = 'model' THEN NULL ELSE classification_source END, "
                "classification_confidence = CASE WHEN content_state != 'complete' AND classification_source = "
                "'model' THEN NULL ELSE classification_confidence END, content_state = ? WHERE id = ?")
            .bind_all(kContentComplete, id)
            .run();
    // The claim check, the has_attachments update, the chosen store and the content_state change
    // commit together.
    tx.commit();
    return stored;
}

}  // namespace pelso
