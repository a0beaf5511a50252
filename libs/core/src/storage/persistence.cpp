#include "pelso/storage/persistence.hpp"

#include "pelso/mail/mime/header_mailboxes.hpp"
#include "pelso/support/unicode.hpp"
#include "storage/store_support.hpp"

#include <unordered_set>

namespace pelso {

using namespace storage_detail;

namespace {

// The column rules of an upsert: bodies never stay in `messages`; what only a complete record knows
// (snippet, unsubscribe data, attachment flag) is replaced only by a complete record; a complete row
// stays complete; thread and category are kept; a model's classification is dropped when what it was
// computed from changed.
constexpr std::string_view kUpsertSql =
    "INSERT INTO messages(id, account_id, mailbox, uid, message_id, in_reply_to, reference_ids, thread_id, "
    "threading_scanned, recipient_headers_scanned, subject, from_name, from_address, to_addresses, cc_addresses, "
    "bcc_addresses, reply_to_addresses, received_at, snippet, body_text, body_html, content_state, "
    "unsubscribe_kind, unsubscribe_url, unsubscribe_scanned, is_read, is_flagged, has_attachments, category, "
    "classification_confidence, classification_source, classification_signals) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(account_id, mailbox, uid) DO UPDATE SET "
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
        for (auto& address : mime::parsed_header_mailboxes(*header)) addresses.insert(unicode_lowercase(address));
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
            if (added.count(unicode_lowercase(st.get<std::string>(1)))) reset.push_back(st.get<std::string>(0));
    }
    for (const auto& id : reset)
        conn.prepare(
                "UPDATE messages SET classification_source = NULL, classification_confidence = NULL WHERE id = ? AND "
                "classification_source = 'model'")
            .bind_all(id)
            .run();
}

void write_starred_copy(db::Connection& conn, const MailSummary& m) {
    conn.prepare(
            "INSERT INTO starred_message_bodies(message_id, body_text, body_html, attachment_presentation_version, "
            "cached_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(message_id) DO UPDATE SET body_text=excluded.body_text, "
            "body_html=excluded.body_html, attachment_presentation_version=excluded.attachment_presentation_version, "
            "cached_at=excluded.cached_at")
        .bind_all(m.id, m.body_text, m.body_html, kAttachmentPresentationVersion, format_store_time(now_utc()))
        .run();
    conn.prepare("DELETE FROM starred_attachment_metadata WHERE message_id = ?").bind_all(m.id).run();
    for (const auto& data : m.attachments) {
        const auto& a = data.attachment;
        if (a.presentation != AttachmentPresentation::Downloadable && a.presentation != AttachmentPresentation::Both)
            continue;
        conn.prepare(
                "INSERT INTO starred_attachment_metadata(id, message_id, filename, mime_type, size_bytes, is_inline, "
                "presentation, is_potentially_unsafe) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
            .bind_all(a.id, m.id, a.filename, a.mime_type, a.size_bytes, a.is_inline, to_string(a.presentation),
                      a.is_potentially_unsafe)
            .run();
    }
}

}  // namespace

bool is_sent_family_mailbox(std::string_view mailbox) {
    return mailbox == "Sent" || mailbox.starts_with("Sent::");
}

bool persist_message_with_flag_policy(db::Transaction& tx, const MailSummary& m, MessageFlagPolicy policy) {
    auto& conn = tx.connection();
    if (exists(conn, "SELECT EXISTS(SELECT 1 FROM mailbox_action_tombstones WHERE account_id = ? AND mailbox = ? AND "
                     "uid = ?)",
               m.account_id, m.mailbox, m.uid))
        return false;

    const bool complete = m.content_state == kContentComplete;
    const bool overwrite = policy.kind == MessageFlagPolicy::Kind::Overwrite;
    const bool conditional = policy.kind == MessageFlagPolicy::Kind::OverwriteIfUnchanged;
    const bool expected_read = conditional && policy.expected_is_read;
    const bool expected_flagged = conditional && policy.expected_is_flagged;
    conn.prepare(kUpsertSql)
        .bind_all(m.id, m.account_id, m.mailbox, m.uid, m.message_id, m.in_reply_to, m.reference_ids, m.thread_id,
                  m.subject, m.from_name, m.from_address, m.to_addresses, m.cc_addresses, m.bcc_addresses,
                  m.reply_to_addresses, format_store_time(m.received_at), m.snippet, "", nullptr,
                  m.content_state, m.unsubscribe_kind, m.unsubscribe_url, complete, m.is_read, m.is_flagged,
                  m.has_attachments, m.category, m.classification_confidence, m.classification_source,
                  m.classification_signals, overwrite, conditional, expected_read, expected_flagged, overwrite,
                  conditional, expected_read, expected_flagged)
        .run();

    if (is_sent_family_mailbox(m.mailbox)) record_sent_correspondents(conn, m);

    bool flagged = m.is_flagged;
    if (!overwrite) {
        auto st = conn.prepare("SELECT is_flagged FROM messages WHERE account_id = ? AND mailbox = ? AND uid = ?");
        st.bind_all(m.account_id, m.mailbox, m.uid);
        if (!st.step()) throw Error("no rows returned by a query that expected to return at least one row");
        flagged = st.get<bool>(0);
    }
    if (!flagged) {
        conn.prepare("DELETE FROM starred_message_bodies WHERE message_id = ?").bind_all(m.id).run();
        conn.prepare("DELETE FROM starred_attachment_metadata WHERE message_id = ?").bind_all(m.id).run();
    } else if (complete) {
        write_starred_copy(conn, m);
    }

    conn.prepare("DELETE FROM attachments WHERE message_id = ?").bind_all(m.id).run();
    return true;
}

bool persist_message(db::Transaction& tx, const MailSummary& summary) {
    return persist_message_with_flag_policy(tx, summary, MessageFlagPolicy::Overwrite());
}

}  // namespace pelso
