#pragma once

#include "pelso/storage/mail_summary.hpp"
#include "pelso/support/json.hpp"
#include "pelso/support/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso {

// The family of a mailbox key: the part before the first "::", or the whole key.
std::string_view mailbox_family(std::string_view mailbox);
// "Sent", "Spam", "Trash", "Drafts" and "Archive", case-sensitive.
bool is_special_mailbox_family(std::string_view family);

// The Trash and Spam rule: seen from the Trash or Spam family only that family's rows are shown; seen
// from anywhere else (or from nowhere) rows of those two families are left out.
bool mailbox_allowed_for_target(std::string_view row_mailbox, const std::optional<std::string>& target_mailbox);

// One entry of a mailbox list or a search page: every row of one thread, copies folded.
struct MailConversation {
    std::string id;  // account id, ":", thread key
    std::string account_id;
    std::string thread_id;
    std::vector<MailSummary> messages;         // one row per distinct message, in (received_at, id) order
    std::vector<MailSummary> source_messages;  // every row, copies included, as supplied
    MailSummary latest;
    std::uint64_t message_count = 0;
    bool unread = false;
    bool has_attachments = false;
    std::vector<std::string> participants;  // distinct sender labels in byte order
};

// Keys "id", "accountId", "threadId", "messages", "sourceMessages", "latest", "messageCount", "unread",
// "hasAttachments", "participants".
json::Json to_json(const MailConversation& conversation);
// The same JSON, the texts moved out of a conversation its owner gives up.
json::Json to_json(MailConversation&& conversation);
// The same JSON for a reader that takes the copies of the messages once and makes them again: "latest" is
// 0 where it would be written as the last of "messages", "sourceMessages" 0 where it would be written as
// "messages" (compared before anything is written, so the copies are never built).
json::Json to_json_copies_once(MailConversation&& conversation);

// A conversation to open, as a reader window or a notification carries it; read from JSON only.
struct ConversationTarget {
    Uuid account_id;
    std::optional<std::string> local_message_id;
    std::optional<std::string> rfc_message_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> mailbox;
};

// Keys "accountId" (required), "localMessageId", "rfcMessageId", "threadId", "mailbox".
void read_value(const json::Json& value, ConversationTarget& out);

bool target_allows_mailbox(const MailSummary& row, const ConversationTarget& target);

// Folds copies of one message (same normalized Message-ID) into its earliest copy, preferring the
// target's family and then the lowest local id; the result is in (received_at, id) order.
std::vector<MailSummary> deduplicate_message_copies(std::vector<MailSummary> rows,
                                                    const std::optional<std::string>& target_mailbox);

// Nullopt when there are no sources.
std::optional<MailConversation> mail_conversation_from_sources(std::string account_id, std::string thread_id,
                                                               std::vector<MailSummary> sources,
                                                               std::optional<std::string> target_mailbox);

}  // namespace pelso
