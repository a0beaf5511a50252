#pragma once

#include "pelso/storage/attachment.hpp"
#include "pelso/storage/db.hpp"
#include "pelso/support/json.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso {

// One message in one mailbox of one account: a row of `messages`, the element of every message list,
// and the JSON kept for staged snapshot replacements.
struct MailSummary {
    std::string id;
    std::string account_id;
    std::string mailbox;
    std::int64_t uid = 0;
    std::optional<std::string> message_id;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> reference_ids;
    std::string thread_id;
    std::string subject;
    std::optional<std::string> from_name;
    std::string from_address;
    std::string to_addresses;
    std::string cc_addresses;
    std::string bcc_addresses;
    std::string reply_to_addresses;
    Timestamp received_at{};
    std::string snippet;
    std::string body_text;
    std::optional<std::string> body_html;
    std::string content_state;
    std::optional<std::string> unsubscribe_kind;
    std::optional<std::string> unsubscribe_url;
    bool is_read = false;
    bool is_flagged = false;
    bool has_attachments = false;
    std::optional<std::string> category;
    std::optional<double> classification_confidence;
    std::optional<std::string> classification_source;
    std::string classification_signals;
    // Only in memory: never a column nor a JSON key.
    std::vector<AttachmentData> attachments;
};

// The 29 stored columns, in member order; every statement that yields MailSummary rows selects them.
inline constexpr std::string_view kMailSummaryColumns =
    "id, account_id, mailbox, uid, message_id, in_reply_to, reference_ids, thread_id, subject, from_name, "
    "from_address, to_addresses, cc_addresses, bcc_addresses, reply_to_addresses, received_at, snippet, "
    "body_text, body_html, content_state, unsubscribe_kind, unsubscribe_url, is_read, is_flagged, "
    "has_attachments, category, classification_confidence, classification_source, classification_signals";

// Values of `content_state`.
inline constexpr std::string_view kContentHeadersOnly = "headers_only";
inline constexpr std::string_view kContentHydrating = "hydrating";
inline constexpr std::string_view kContentComplete = "complete";
inline constexpr std::string_view kContentFailed = "failed";

// The local message id: "<account uuid>:<mailbox with every ':' as '_'>:<uid>". Two mailbox names that
// differ only in ':' against '_' share ids; stored ids depend on this exact form.
std::string stable_message_id(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid);

template <class T>
T from_row(const db::Statement& row);
// Reads the 29 columns by name; `attachments` stays empty.
template <>
MailSummary from_row<MailSummary>(const db::Statement& row);

// The compact JSON object: 28 keys in member order, never "unsubscribe_url".
json::Json to_json(const MailSummary& message);
// The same JSON, the texts moved out of a row its owner gives up.
json::Json to_json(MailSummary&& message);
// Whether to_json writes the two as equal JSON values: every member it writes compares equal as a JSON
// value does (the unsubscribe URL and the attachments, never written, are not compared). Cheaper than
// writing both and comparing the trees.
bool same_json(const MailSummary& a, const MailSummary& b);
bool same_json(const std::vector<MailSummary>& a, const std::vector<MailSummary>& b);
// Accepts all 29 keys; "received_at" with any offset; `attachments` stays empty.
void read_value(const json::Json& value, MailSummary& out);
std::string mail_summary_to_json_text(const MailSummary& message);
MailSummary mail_summary_from_json_text(std::string_view text);

// The stored row's UID as the server's 32-bit number; a value outside it (a corrupt row) fails with
// "Message UID is invalid" rather than naming another message.
std::uint32_t checked_uid(const MailSummary& row);

}  // namespace pelso
