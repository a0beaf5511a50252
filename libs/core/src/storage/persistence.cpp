#include "pelso/storage/persistence.hpp"

#include "pelso/support/text.hpp"
#include "storage/header_addresses.hpp"
#include "storage/store_support.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

namespace pelso {

using namespace storage_detail;

namespace {

// The column rules of an upsert: bodies never stay in `messages`; what only a complete record knows
// (snippet, unsubscribe data, attachment flag) is replaced only by a complete record; a complete row
// stays complete; thread and category are kept; a model's classification is dropped when what it was
// computed from changed.
constexpr std::string_view kUpsertInsert =
    "INSERT INTO messages(id, account_id, mailbox, uid, message_id, in_reply_to, reference_ids, thread_id, "
    "threading_scanned, recipient_headers_scanned, subject, from_name, from_address, to_addresses, cc_addresses, "
    "bcc_addresses, reply_to_addresses, received_at, snippet, body_text, body_html, content_state, "
    "unsubscribe_kind, unsubscribe_url, unsubscribe_scanned, is_read, is_flagged, has_attachments, category, "
    "classification_confidence, classification_source, classification_signals) VALUES ";
// One record's values: 30 parameters.
constexpr std::string_view kUpsertRow =
    "(?, ?, ?, ?, ?, ?, ?, ?, 1, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr int kUpsertRowParameters = 30;
// Then the flag policy's eight parameters.
constexpr std::string_view kUpsertConflict =
    " ON CONFLICT(account_id, mailbox, uid) DO UPDATE SET "
    "message_id=excluded.message_id, in_reply_to=excluded.in_reply_to, reference_ids=excluded.reference_ids, "
    "threading_scanned=1, recipient_headers_scanned=1, "
    "subject=excluded.subject, from_name=excluded.from_name, from_address=excluded.from_address, "
    "to_addresses=excluded.to_addresses, cc_addresses=excluded.cc_addresses, bcc_addresses=excluded.bcc_addresses, "
    "reply_to_addresses=excluded.reply_to_addresses, received_at=excluded.received_at, "
    "snippet=CASE WHEN excluded.content_state = 'complete' THEN excluded.snippet ELSE messages.snippet END, "
    "body_text=CASE WHEN excluded.content_state = 'complete' THEN '' ELSE messages.body_text END, "
    "body_html=CASE WHEN excluded.content_state = 'complete' THEN NULL ELSE messages.body_html END, "
    "content_state=CASE WHEN messages.content_state = 'complete' THEN messages.content_state "
    "ELSE excluded.content_state END, "
    "unsubscribe_kind=CASE WHEN excluded.content_state = 'complete' THEN excluded.unsubscribe_kind "
    "ELSE messages.unsubscribe_kind END, "
    "unsubscribe_url=CASE WHEN excluded.content_state = 'complete' THEN excluded.unsubscribe_url "
    "ELSE messages.unsubscribe_url END, "
    "unsubscribe_scanned=CASE WHEN excluded.content_state = 'complete' THEN 1 ELSE messages.unsubscribe_scanned END, "
    "is_read=CASE WHEN ? OR (? AND messages.is_read = ? AND messages.is_flagged = ?) THEN excluded.is_read "
    "ELSE messages.is_read END, "
    "is_flagged=CASE WHEN ? OR (? AND messages.is_read = ? AND messages.is_flagged = ?) THEN excluded.is_flagged "
    "ELSE messages.is_flagged END, "
    "has_attachments=CASE WHEN excluded.content_state = 'complete' THEN excluded.has_attachments "
    "ELSE messages.has_attachments END, "
    "classification_confidence=CASE WHEN messages.classification_source = 'model' AND ("
    "messages.from_name IS NOT excluded.from_name OR messages.from_address != excluded.from_address OR "
    "messages.subject != excluded.subject OR messages.classification_signals != excluded.classification_signals OR "
    "(excluded.content_state = 'complete' AND (messages.snippet != excluded.snippet OR "
    "messages.body_text != excluded.body_text))) THEN NULL ELSE messages.classification_confidence END, "
    "classification_source=CASE WHEN messages.classification_source = 'model' AND ("
    "messages.from_name IS NOT excluded.from_name OR messages.from_address != excluded.from_address OR "
    "messages.subject != excluded.subject OR messages.classification_signals != excluded.classification_signals OR "
    "(excluded.content_state = 'complete' AND (messages.snippet != excluded.snippet OR "
    "messages.body_text != excluded.body_text))) THEN NULL ELSE messages.classification_source END, "
    "classification_signals=excluded.classification_signals";

// Adds the record's recipients to the account's sent correspondents; a person written to for the first
// time has every model-classified message from them classified again.
void record_sent_correspondents(db::Connection& conn, const MailSummary& m) {
    std::unordered_set<std::string> addresses;
    for (const std::string* header : {&m.to_addresses, &m.cc_addresses, &m.bcc_addresses})
        for (auto& address : stored_header_mailboxes(*header)) addresses.insert(text::unicode_lowercase(address));
    std::unordered_set<std::string> added;
    for (const auto& address : addresses) {
        auto changed = conn.prepare("INSERT OR IGNORE INTO sent_correspondents(account_id, address) VALUES (?, ?)")
                           .bind_all(m.account_id, address)
                           .run();
        if (changed == 1) added.insert(address);
    }
    if (added.empty()) return;
    // Both sides are lower-cased the same way here: SQL lower() folds ASCII only, so a sender with
    // non-ASCII letters in upper case would never match an address lower-cased in full.
    std::vector<std::string> reset;
    {
        auto st = conn.prepare(
            "SELECT id, from_address FROM messages WHERE account_id = ? AND classification_source = 'model'");
        st.bind_all(m.account_id);
        while (st.step())
            if (added.count(text::unicode_lowercase(st.get<std::string>(1)))) reset.push_back(st.get<std::string>(0));
    }
    for (const auto& id : reset)
        conn.prepare(
                "UPDATE messages SET classification_source = NULL, classification_confidence = NULL WHERE id = ? AND "
                "classification_source = 'model'")
            .bind_all(id)
            .run();
}

void write_starred_copy(db::Connection& conn, const MailSummary& m, const std::string& id) {
    conn.prepare(
            "INSERT INTO starred_message_bodies(message_id, body_text, body_html, attachment_presentation_version, "
            "cached_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(message_id) DO UPDATE SET body_text=excluded.body_text, "
            "body_html=excluded.body_html, attachment_presentation_version=excluded.attachment_presentation_version, "
            "cached_at=excluded.cached_at")
        .bind_all(id, m.body_text, m.body_html, kAttachmentPresentationVersion, format_store_time(now_utc()))
        .run();
    conn.prepare("DELETE FROM starred_attachment_metadata WHERE message_id = ?").bind_all(id).run();
    for (const auto& data : m.attachments) {
        const auto& a = data.attachment;
        if (a.presentation != AttachmentPresentation::Downloadable && a.presentation != AttachmentPresentation::Both)
            continue;
        conn.prepare(
                "INSERT INTO starred_attachment_metadata(id, message_id, filename, mime_type, size_bytes, is_inline, "
                "presentation, is_potentially_unsafe) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
            .bind_all(a.id, id, a.filename, a.mime_type, a.size_bytes, a.is_inline, to_string(a.presentation),
                      a.is_potentially_unsafe)
            .run();
    }
}

}  // namespace

bool is_sent_family_mailbox(std::string_view mailbox) {
    return mailbox == "Sent" || mailbox.starts_with("Sent::");
}

namespace {

// Statement text for `rows` records in one multi-row upsert.
std::string upsert_sql(std::size_t rows) {
    std::string sql(kUpsertInsert);
    for (std::size_t i = 0; i < rows; ++i) {
        if (i) sql += ", ";
        sql += kUpsertRow;
    }
    sql += kUpsertConflict;
    return sql;
}

const std::string& single_upsert_sql() {
    static const std::string sql = upsert_sql(1);
    return sql;
}

bool tombstoned(db::Connection& conn, const MailSummary& m) {
    return exists(conn,
                  "SELECT EXISTS(SELECT 1 FROM mailbox_action_tombstones WHERE account_id = ? AND mailbox = ? AND "
                  "uid = ?)",
                  m.account_id, m.mailbox, m.uid);
}

void bind_upsert_row(db::Statement& st, int first, const MailSummary& m) {
    const bool complete = m.content_state == kContentComplete;
    int i = first;
    auto next = [&](const auto& value) { st.bind(i++, value); };
    next(m.id), next(m.account_id), next(m.mailbox), next(m.uid), next(m.message_id), next(m.in_reply_to);
    next(m.reference_ids), next(m.thread_id), next(m.subject), next(m.from_name), next(m.from_address);
    next(m.to_addresses), next(m.cc_addresses), next(m.bcc_addresses), next(m.reply_to_addresses);
    next(format_store_time(m.received_at)), next(m.snippet), next(""), next(nullptr), next(m.content_state);
    next(m.unsubscribe_kind), next(m.unsubscribe_url), next(complete), next(m.is_read), next(m.is_flagged);
    next(m.has_attachments), next(m.category), next(m.classification_confidence), next(m.classification_source);
    next(m.classification_signals);
}

void bind_upsert_policy(db::Statement& st, int first, MessageFlagPolicy policy) {
    const bool overwrite = policy.kind == MessageFlagPolicy::Kind::Overwrite;
    const bool conditional = policy.kind == MessageFlagPolicy::Kind::OverwriteIfUnchanged;
    const bool expected_read = conditional && policy.expected_is_read;
    const bool expected_flagged = conditional && policy.expected_is_flagged;
    int i = first;
    for (int twice = 0; twice < 2; ++twice) {
        st.bind(i++, overwrite);
        st.bind(i++, conditional);
        st.bind(i++, expected_read);
        st.bind(i++, expected_flagged);
    }
}

// Upserts `count` records from `first` in one statement.
void upsert_rows(db::Connection& conn, const MailSummary* const* first, std::size_t count, MessageFlagPolicy policy,
                 bool cached) {
    auto st = cached ? conn.prepare(count == 1 ? single_upsert_sql() : upsert_sql(count))
                     : conn.prepare_uncached(upsert_sql(count));
    for (std::size_t r = 0; r < count; ++r) bind_upsert_row(st, static_cast<int>(r) * kUpsertRowParameters + 1, *first[r]);
    bind_upsert_policy(st, static_cast<int>(count) * kUpsertRowParameters + 1, policy);
    st.run();
}

// What follows a record's upsert: sent correspondents, the starred copy and the legacy attachment rows.
void after_upsert(db::Connection& conn, const MailSummary& m, MessageFlagPolicy policy) {
    if (is_sent_family_mailbox(m.mailbox)) record_sent_correspondents(conn, m);

    // The stored row keeps its own id when the record's differs (a row imported from the legacy profile
    // carries its old id): the rows that refer to it are keyed by that id.
    auto st = conn.prepare("SELECT id, is_flagged FROM messages WHERE account_id = ? AND mailbox = ? AND uid = ?");
    st.bind_all(m.account_id, m.mailbox, m.uid);
    if (!st.step()) throw Error("no rows returned by a query that expected to return at least one row");
    const std::string stored_id = st.get<std::string>(0);
    const bool flagged = policy.kind == MessageFlagPolicy::Kind::Overwrite ? m.is_flagged : st.get<bool>(1);
    if (!flagged) {
        conn.prepare("DELETE FROM starred_message_bodies WHERE message_id = ?").bind_all(stored_id).run();
        conn.prepare("DELETE FROM starred_attachment_metadata WHERE message_id = ?").bind_all(stored_id).run();
    } else if (m.content_state == kContentComplete) {
        write_starred_copy(conn, m, stored_id);
    }

    conn.prepare("DELETE FROM attachments WHERE message_id = ?").bind_all(stored_id).run();
}

// Records one multi-row upsert takes. Every statement that writes a row of `messages` inside a transaction
// opens a statement savepoint, and the full-text index flushes its pending terms at each one: row by row
// that wrote a tiny index segment per record, to be merged again later.
constexpr std::size_t kUpsertStatementRows = 100;

// Whether the records can share statements with the same outcome as one upsert after another: each key
// once (a second record of a key updates what the first wrote, and its follow-up reads that row), and no
// sent-family mailbox (a record's sent correspondents reset the classification of rows written before it,
// not after).
bool can_share_statements(const std::vector<MailSummary>& messages) {
    std::set<std::tuple<std::string_view, std::string_view, std::int64_t>> keys;
    for (const auto& m : messages) {
        if (is_sent_family_mailbox(m.mailbox)) return false;
        if (!keys.emplace(m.account_id, m.mailbox, m.uid).second) return false;
    }
    return true;
}

}  // namespace

bool persist_message_with_flag_policy(db::Transaction& tx, const MailSummary& m, MessageFlagPolicy policy) {
    auto& conn = tx.connection();
    if (tombstoned(conn, m)) return false;
    const MailSummary* one = &m;
    upsert_rows(conn, &one, 1, policy, true);
    after_upsert(conn, m, policy);
    return true;
}

std::vector<bool> persist_messages_with_flag_policy(db::Transaction& tx, const std::vector<MailSummary>& messages,
                                                    MessageFlagPolicy policy) {
    std::vector<bool> written(messages.size(), false);
    if (!can_share_statements(messages)) {
        for (std::size_t i = 0; i < messages.size(); ++i)
            written[i] = persist_message_with_flag_policy(tx, messages[i], policy);
        return written;
    }
    auto& conn = tx.connection();
    // Tombstones are few: a mailbox that has none needs no test of each record.
    std::map<std::pair<std::string_view, std::string_view>, bool> has_tombstones;
    auto skipped = [&](const MailSummary& m) {
        auto [it, fresh] = has_tombstones.try_emplace({m.account_id, m.mailbox}, false);
        if (fresh)
            it->second = exists(
                conn, "SELECT EXISTS(SELECT 1 FROM mailbox_action_tombstones WHERE account_id = ? AND mailbox = ?)",
                m.account_id, m.mailbox);
        return it->second && tombstoned(conn, m);
    };
    std::vector<const MailSummary*> rows;
    rows.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (!skipped(messages[i])) {
            written[i] = true;
            rows.push_back(&messages[i]);
        }
    for (std::size_t begin = 0; begin < rows.size(); begin += kUpsertStatementRows) {
        const std::size_t count = std::min(kUpsertStatementRows, rows.size() - begin);
        // Full statements are reused; the shorter last one of a batch is prepared once.
        upsert_rows(conn, rows.data() + begin, count, policy, count == kUpsertStatementRows || count == 1);
    }
    // The follow-ups delete what hangs on the rows, and write the starred copy a record brings. When no
    // record brings one and nothing hangs on any row of the store (every batch of a first sync), none
    // would change anything: a lookup and three statements per record are spared.
    const bool brings_copies = std::any_of(rows.begin(), rows.end(), [&](const MailSummary* m) {
        return m->content_state == kContentComplete &&
               (policy.kind != MessageFlagPolicy::Kind::Overwrite || m->is_flagged);
    });
    if (!brings_copies && !exists(conn, "SELECT EXISTS(SELECT 1 FROM starred_message_bodies) OR EXISTS(SELECT 1 FROM "
                                        "starred_attachment_metadata) OR EXISTS(SELECT 1 FROM attachments)"))
        return written;
    for (const auto* m : rows) after_upsert(conn, *m, policy);
    return written;
}

bool persist_message(db::Transaction& tx, const MailSummary& summary) {
    return persist_message_with_flag_policy(tx, summary, MessageFlagPolicy::Overwrite());
}

}  // namespace pelso
