/*
 * Builds mail conversations from per-message summary rows and writes them as JSON. A mailbox name
 * is cut to its family, the part before "::", and that family decides which rows a target mailbox
 * may see: Trash and Spam rows appear only when the target is of that same family.
 * Store::complete_conversation reads a thread's rows without bodies and keeps those the target
 * allows. It then passes them to mail_conversation_from_sources, which collapses copies of one
 * message (same normalized Message-ID) before filling in the latest message, the counts, the flags
 * and the participants. to_json_copies_once writes 0 for members that only repeat the message
 * list.
 */
#include "pelso/storage/conversation.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/storage/threading.hpp"

#include <algorithm>
#include <type_traits>
#include <set>
#include <unordered_set>

namespace pelso {

namespace {

// Splits a mailbox name into family and sub-mailbox: "Inbox::Work" is in family "Inbox".
constexpr std::string_view kFamilySeparator = "::";

bool is_trash_or_spam(std::string_view family) { return family == "Trash" || family == "Spam"; }

// The display name when there is one, else the address, so the same address seen with two
// different names yields two participant labels.
const std::string& sender_label(const MailSummary& row) { return row.from_name ? *row.from_name : row.from_address; }

}  // namespace

// A name without the separator is its own family: "Drafts" gives "Drafts", and "" gives "".
std::string_view mailbox_family(std::string_view mailbox) {
    auto pos = mailbox.find(kFamilySeparator);
    return pos == std::string_view::npos ? mailbox : mailbox.substr(0, pos);
}

bool is_special_mailbox_family(std::string_view family) {
    return family == "Sent" || family == "Spam" || family == "Trash" || family == "Drafts" || family == "Archive";
}

// A target in the Trash or Spam family admits only rows of exactly that family: target
// "Trash::Old" admits "Trash" and "Trash::X" rows but not "Inbox". Any other target, or none,
// admits every row outside Trash and Spam, so with target "Inbox" a "Spam" row is left out.
bool mailbox_allowed_for_target(std::string_view row_mailbox, const std::optional<std::string>& target_mailbox) {
    std::string_view row_family = mailbox_family(row_mailbox);
    if (target_mailbox) {
        std::string_view target_family = mailbox_family(*target_mailbox);
        if (is_trash_or_spam(target_family)) return row_family == target_family;
    }
    return !is_trash_or_spam(row_family);
}

bool target_allows_mailbox(const MailSummary& row, const ConversationTarget& target) {
    return mailbox_allowed_for_target(row.mailbox, target.mailbox);
}

namespace {

// The one writer of a conversation's JSON, from a conversation kept or given up (its rows then moved);
// with `copies_once`, a member written the same as the messages (or their last) is written as 0.
template <class Conversation>
json::Json conversation_json(Conversation&& c, bool copies_once = false) {
    // Both flags are computed before any member is forwarded, because the moves below can empty
    // messages, latest and source_messages. A conversation built by mail_conversation_from_sources
    // has latest equal to messages.back(), so with copies_once its "latest" is written as 0.
    const bool latest_once = copies_once && !c.messages.empty() && same_json(c.latest, c.messages.back());
    const bool sources_once = copies_once && !c.messages.empty() && same_json(c.source_messages, c.messages);
    json::ObjectWriter out(10);
    // Each std::forward moves out a different member, so c is never read whole after a move; the
    // scalar members below are read without forwarding.
    out.add("id", std::forward<Conversation>(c).id);
    out.add("accountId", std::forward<Conversation>(c).account_id);
    out.add("threadId", std::forward<Conversation>(c).thread_id);
    out.add("messages", json::array_of(std::forward<Conversation>(c).messages));
    // Written as 0 when no copy was dropped, that is when the source rows equal the kept messages.
    out.add("sourceMessages",
            sources_once ? json::Json(0) : json::array_of(std::forward<Conversation>(c).source_messages));
    out.add("latest", latest_once ? json::Json(0) : to_json(std::forward<Conversation>(c).latest));
    out.add("messageCount", c.message_count);
    out.add("unread", c.unread);
    out.add("hasAttachments", c.has_attachments);
    out.add("participants", std::forward<Conversation>(c).participants);
    return out.take();
}

}  // namespace

json::Json to_json(const MailConversation& c) { return conversation_json(c); }

json::Json to_json(MailConversation&& c) { return conversation_json(std::move(c)); }

// Only the moving overload offers the shortened form.
json::Json to_json_copies_once(MailConversation&& c) { return conversation_json(std::move(c), true); }

void read_value(const json::Json& value, ConversationTarget& out) {
    json::ObjectReader reader(value, "ConversationTarget");
    // accountId is required; the other four members are optional and stay empty when absent.
    out.account_id = reader.required<Uuid>("accountId");
    out.local_message_id = reader.optional<std::string>("localMessageId");
    out.rfc_message_id = reader.optional<std::string>("rfcMessageId");
    out.thread_id = reader.optional<std::string>("threadId");
    out.mailbox = reader.optional<std::string>("mailbox");
}

// Keeps one row per message. Rows are sorted by receive time, then rows whose family equals the
// target string as given, then id, and the first row seen for each key wins. So of two copies
// received at the same instant, the one in the target family is kept; otherwise the earliest copy
// is kept, wherever it lies.
std::vector<MailSummary> deduplicate_message_copies(std::vector<MailSummary> rows,
                                                    const std::optional<std::string>& target_mailbox) {
    auto in_target = [&](const MailSummary& row) {
        return target_mailbox && mailbox_family(row.mailbox) == *target_mailbox;
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const MailSummary& a, const MailSummary& b) {
        if (a.received_at != b.received_at) return a.received_at < b.received_at;
        bool a_target = in_target(a), b_target = in_target(b);
        if (a_target != b_target) return a_target;
        return a.id < b.id;
    });

    std::unordered_set<std::string> seen;
    std::vector<MailSummary> kept;
    for (auto& row : rows) {
        std::optional<std::string> key;
        // The key is the normalized Message-ID; a row without one is keyed by its own id.
        if (row.message_id) key = normalize_message_id(*row.message_id);
        // A row without a usable Message-ID is a message of its own.
        if (seen.insert(key ? *key : row.id).second) kept.push_back(std::move(row));
    }
    // Re-sorted without the target preference, so the output order is by time then id whatever the
    // target.
    std::stable_sort(kept.begin(), kept.end(), [](const MailSummary& a, const MailSummary& b) {
        if (a.received_at != b.received_at) return a.received_at < b.received_at;
        return a.id < b.id;
    });
    return kept;
}

// sources is copied into the deduplication (not moved) because it is still needed below for the
// flags and for source_messages. Deduplication keeps at least one row whenever there is any input,
// so nullopt means no rows at all.
std::optional<MailConversation> mail_conversation_from_sources(std::string account_id, std::string thread_id,
                                                               std::vector<MailSummary> sources,
                                                               std::optional<std::string> target_mailbox) {
    auto messages = deduplicate_message_copies(sources, target_mailbox);
    if (messages.empty()) return std::nullopt;
    MailConversation c;
    // The newest kept message, ties broken by the larger id.
    c.latest = messages.back();
    std::set<std::string> labels;
    // Flags and participants come from every source row, copies included: one unread copy makes
    // the conversation unread even if the kept copy is read.
    for (const auto& row : sources) {
        labels.insert(sender_label(row));
        c.unread = c.unread || !row.is_read;
        c.has_attachments = c.has_attachments || row.has_attachments;
    }
    c.participants.assign(labels.begin(), labels.end());
    // Built before account_id and thread_id are moved below; for account "a" and thread "t" the id
    // is "a:t".
    c.id = account_id + ":" + thread_id;
    // Counts messages after deduplication, not source rows.
    c.message_count = messages.size();
    c.messages = std::move(messages);
    c.source_messages = std::move(sources);
    c.account_id = std::move(account_id);
    c.thread_id = std::move(thread_id);
    return c;
}

// The block ends the lease before the conversation is built. Bodies and classification signals are
// selected as constants, so the rows carry empty values for them.
std::optional<MailConversation> Store::complete_conversation(std::string_view account_id, std::string_view thread_id,
                                                             const std::optional<std::string>& mailbox) const {
    std::vector<MailSummary> rows;
    {
        auto conn = pool().acquire();
        // Metadata only: bodies and classification signals stay in the database.
        auto stmt = conn->prepare(
            "SELECT id, account_id, mailbox, uid, message_id, in_reply_to, reference_ids, thread_id, subject, "
            "from_name, from_address, to_addresses, cc_addresses, bcc_addresses, reply_to_addresses, received_at, "
            "snippet, '' AS body_text, NULL AS body_html, content_state, unsubscribe_kind, unsubscribe_url, is_read, "
            "is_flagged, has_attachments, category, classification_confidence, classification_source, "
            "'' AS classification_signals FROM messages WHERE account_id = ? AND thread_id = ? "
            "ORDER BY received_at, id");
        stmt.bind_all(account_id, thread_id);
        while (stmt.step()) {
            auto row = from_row<MailSummary>(stmt);
            // The mailbox filter is applied here, row by row; mail_conversation_from_sources does
            // not filter again.
            if (mailbox_allowed_for_target(row.mailbox, mailbox)) rows.push_back(std::move(row));
        }
    }
    return mail_conversation_from_sources(std::string(account_id), std::string(thread_id), std::move(rows), mailbox);
}

}  // namespace pelso
