/*
 * Converts message summaries between database rows, JSON trees and JSON text, and builds the id
 * that ties a stored message to its account, mailbox and UID. from_row reads a row column by
 * column, and summary_json is the single JSON writer behind both to_json overloads. read_value
 * reads the same keys back. same_json compares exactly the members that summary_json writes, so
 * callers can compare two summaries without building either tree. The unsubscribe URL is read from
 * rows and from JSON but is never written to JSON.
 */
#include "pelso/storage/mail_summary.hpp"

#include "storage/row_values.hpp"

#include <algorithm>
#include <limits>

namespace pelso {

// Joins account, mailbox and UID with ':' and turns any ':' inside the mailbox into '_', so the
// mailbox part never adds a separator; mailbox "a:b" with UID 7 gives "<account>:a_b:7".
std::string stable_message_id(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid) {
    std::string id = account_id.to_string();
    id += ':';
    for (char c : mailbox) id += c == ':' ? '_' : c;
    id += ':';
    id += std::to_string(uid);
    return id;
}

// Columns are looked up by name, so the SELECT feeding this only has to contain them, in any
// order; uid stays a signed 64-bit value here and is narrowed later by checked_uid.
template <>
MailSummary from_row<MailSummary>(const db::Statement& row) {
    using namespace storage_detail;
    MailSummary m;
    m.id = required_text(row, "id");
    m.account_id = required_text(row, "account_id");
    m.mailbox = required_text(row, "mailbox");
    m.uid = required_int64(row, "uid");
    m.message_id = optional_text(row, "message_id");
    m.in_reply_to = optional_text(row, "in_reply_to");
    m.reference_ids = optional_text(row, "reference_ids");
    m.thread_id = required_text(row, "thread_id");
    m.subject = required_text(row, "subject");
    m.from_name = optional_text(row, "from_name");
    m.from_address = required_text(row, "from_address");
    m.to_addresses = required_text(row, "to_addresses");
    m.cc_addresses = required_text(row, "cc_addresses");
    m.bcc_addresses = required_text(row, "bcc_addresses");
    m.reply_to_addresses = required_text(row, "reply_to_addresses");
    m.received_at = required_time(row, "received_at");
    m.snippet = required_text(row, "snippet");
    m.body_text = required_text(row, "body_text");
    m.body_html = optional_text(row, "body_html");
    m.content_state = required_text(row, "content_state");
    m.unsubscribe_kind = optional_text(row, "unsubscribe_kind");
    m.unsubscribe_url = optional_text(row, "unsubscribe_url");
    m.is_read = required_bool(row, "is_read");
    m.is_flagged = required_bool(row, "is_flagged");
    m.has_attachments = required_bool(row, "has_attachments");
    m.category = optional_text(row, "category");
    m.classification_confidence = optional_real(row, "classification_confidence");
    m.classification_source = optional_text(row, "classification_source");
    m.classification_signals = required_text(row, "classification_signals");
    return m;
}

namespace {

// The one writer of a message's JSON: from a row kept (its texts copied) or from one given up (moved).
template <class Row>
json::Json summary_json(Row&& m) {
    // The 28 passed here equals the number of keys added below, so adding or dropping a key
    // changes that count.
    json::ObjectWriter j(28);
    // Each string member is forwarded at most once, so when the overload taking an rvalue calls
    // this, its texts move into the tree and none is read after being moved from; scalars such as
    // uid and the booleans are read plainly.
    j.add("id", std::forward<Row>(m).id);
    j.add("account_id", std::forward<Row>(m).account_id);
    j.add("mailbox", std::forward<Row>(m).mailbox);
    j.add("uid", m.uid);
    j.add("message_id", std::forward<Row>(m).message_id);
    j.add("in_reply_to", std::forward<Row>(m).in_reply_to);
    j.add("reference_ids", std::forward<Row>(m).reference_ids);
    j.add("thread_id", std::forward<Row>(m).thread_id);
    j.add("subject", std::forward<Row>(m).subject);
    j.add("from_name", std::forward<Row>(m).from_name);
    j.add("from_address", std::forward<Row>(m).from_address);
    j.add("to_addresses", std::forward<Row>(m).to_addresses);
    j.add("cc_addresses", std::forward<Row>(m).cc_addresses);
    j.add("bcc_addresses", std::forward<Row>(m).bcc_addresses);
    j.add("reply_to_addresses", std::forward<Row>(m).reply_to_addresses);
    // The time goes through format_json_time rather than the store's own format; read_value reads
    // it back as a Timestamp.
    j.add("received_at", format_json_time(m.received_at));
    j.add("snippet", std::forward<Row>(m).snippet);
    j.add("body_text", std::forward<Row>(m).body_text);
    j.add("body_html", std::forward<Row>(m).body_html);
    j.add("content_state", std::forward<Row>(m).content_state);
    j.add("unsubscribe_kind", std::forward<Row>(m).unsubscribe_kind);
    // The unsubscribe URL stays inside the store: never shown, printed or staged.
    j.add("is_read", m.is_read);
    j.add("is_flagged", m.is_flagged);
    j.add("has_attachments", m.has_attachments);
    j.add("category", std::forward<Row>(m).category);
    j.add("classification_confidence", m.classification_confidence);
    j.add("classification_source", std::forward<Row>(m).classification_source);
    j.add("classification_signals", std::forward<Row>(m).classification_signals);
    return j.take();
}

}  // namespace

// Copies every text, leaving the caller's summary intact.
json::Json to_json(const MailSummary& m) { return summary_json(m); }

// Moves the texts out, so the summary passed in must not be relied on afterwards.
json::Json to_json(MailSummary&& m) { return summary_json(std::move(m)); }

// Stands in for comparing to_json(a) with to_json(b): unsubscribe_url is left out because it is
// never written, and the confidence matches only when both are absent or both are present and
// equal as doubles, so 0.0 matches -0.0 and NaN never matches NaN.
bool same_json(const MailSummary& a, const MailSummary& b) {
    // The members summary_json writes; a number written as a double compares as doubles do, as the tree does.
    const bool same_confidence = a.classification_confidence.has_value() == b.classification_confidence.has_value() &&
                                 (!a.classification_confidence ||
                                  *a.classification_confidence == *b.classification_confidence);
    return a.id == b.id && a.account_id == b.account_id && a.mailbox == b.mailbox && a.uid == b.uid &&
           a.message_id == b.message_id && a.in_reply_to == b.in_reply_to && a.reference_ids == b.reference_ids &&
           a.thread_id == b.thread_id && a.subject == b.subject && a.from_name == b.from_name &&
           a.from_address == b.from_address && a.to_addresses == b.to_addresses &&
           a.cc_addresses == b.cc_addresses && a.bcc_addresses == b.bcc_addresses &&
           a.reply_to_addresses == b.reply_to_addresses && a.snippet == b.snippet && a.body_text == b.body_text &&
           a.body_html == b.body_html && a.content_state == b.content_state &&
           a.unsubscribe_kind == b.unsubscribe_kind && a.is_read == b.is_read && a.is_flagged == b.is_flagged &&
           a.has_attachments == b.has_attachments && a.category == b.category && same_confidence &&
           a.classification_source == b.classification_source &&
           a.classification_signals == b.classification_signals &&
           // Its text shows every nanosecond: one text, one instant.
           a.received_at == b.received_at;
}

// The four-iterator std::equal checks lengths too: lists of different sizes give false, two empty
// lists give true, and order matters.
bool same_json(const std::vector<MailSummary>& a, const std::vector<MailSummary>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const MailSummary& x, const MailSummary& y) { return same_json(x, y); });
}

// Everything is read into a local summary and moved into out only at the end, so if any read
// throws, out keeps its previous value.
void read_value(const json::Json& value, MailSummary& out) {
    json::ObjectReader r(value, "MailSummary");
    MailSummary m;
    m.id = r.required<std::string>("id");
    m.account_id = r.required<std::string>("account_id");
    m.mailbox = r.required<std::string>("mailbox");
    m.uid = r.required<std::int64_t>("uid");
    m.message_id = r.optional<std::string>("message_id");
    m.in_reply_to = r.optional<std::string>("in_reply_to");
    m.reference_ids = r.optional<std::string>("reference_ids");
    m.thread_id = r.required<std::string>("thread_id");
    m.subject = r.required<std::string>("subject");
    m.from_name = r.optional<std::string>("from_name");
    m.from_address = r.required<std::string>("from_address");
    m.to_addresses = r.required<std::string>("to_addresses");
    m.cc_addresses = r.required<std::string>("cc_addresses");
    m.bcc_addresses = r.required<std::string>("bcc_addresses");
    m.reply_to_addresses = r.required<std::string>("reply_to_addresses");
    m.received_at = r.required<Timestamp>("received_at");
    m.snippet = r.required<std::string>("snippet");
    m.body_text = r.required<std::string>("body_text");
    m.body_html = r.optional<std::string>("body_html");
    m.content_state = r.required<std::string>("content_state");
    m.unsubscribe_kind = r.optional<std::string>("unsubscribe_kind");
    // Text made by to_json carries no unsubscribe_url key, so this is set only from JSON written
    // some other way.
    m.unsubscribe_url = r.optional<std::string>("unsubscribe_url");
    m.is_read = r.required<bool>("is_read");
    m.is_flagged = r.required<bool>("is_flagged");
    m.has_attachments = r.required<bool>("has_attachments");
    m.category = r.optional<std::string>("category");
    m.classification_confidence = r.optional<double>("classification_confidence");
    m.classification_source = r.optional<std::string>("classification_source");
    m.classification_signals = r.required<std::string>("classification_signals");
    out = std::move(m);
}

// The text is the to_json tree, so it has no unsubscribe URL.
std::string mail_summary_to_json_text(const MailSummary& message) { return json::dump(to_json(message)); }

// Parses with parse_strict before converting, so parsing comes first and the tree is then read as
// a MailSummary.
MailSummary mail_summary_from_json_text(std::string_view text) {
    return json::read_as<MailSummary>(json::parse_strict(text));
}

// Accepts 0 through 4294967295; for example, a uid of -1 or 4294967296 throws invalid_input
// instead of wrapping around in the cast.
std::uint32_t checked_uid(const MailSummary& row) {
    if (row.uid < 0 || row.uid > std::numeric_limits<std::uint32_t>::max())
        throw Error("Message UID is invalid", ErrorKind::invalid_input);
    return static_cast<std::uint32_t>(row.uid);
}

}  // namespace pelso
