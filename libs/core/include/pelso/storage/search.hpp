#pragma once

#include "pelso/storage/conversation.hpp"
#include "pelso/storage/db.hpp"
#include "pelso/support/json.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/uuid.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelso {

// A position in the newest-first result order: the last message of the previous page.
struct MailCursor {
    Timestamp received_at{};
    std::string id;
};

// {"received_at", "id"}; the array form [received_at, id] is read too.
json::Json to_json(const MailCursor& cursor);
void read_value(const json::Json& value, MailCursor& out);

// A local search request.
struct SearchQuery {
    std::string text;               // blank means no text filter
    std::vector<Uuid> account_ids;  // empty means every account
    std::optional<std::string> mailbox;  // key or special family; none means all but Spam and Trash
    std::optional<std::string> from;     // the sender address contains this text
    bool unread_only = false;
    bool read_only = false;
    bool flagged_only = false;
    bool unflagged_only = false;  // conversations without any flagged message
    std::optional<std::string> category;
    std::optional<std::uint32_t> limit;  // none means 100; clamped to 1..500
    std::optional<MailCursor> cursor;
};

// Snake_case keys in field order; the array of the eleven values in that order is read too.
json::Json to_json(const SearchQuery& query);
void read_value(const json::Json& value, SearchQuery& out);

inline constexpr std::uint32_t kDefaultSearchLimit = 100;
inline constexpr std::uint32_t kMaxSearchLimit = 500;
std::uint32_t effective_search_limit(const std::optional<std::uint32_t>& limit);

// The full-text match expression for free text: every white-space separated piece becomes a quoted
// prefix term, joined with AND, so nothing the user types is read as query syntax.
std::string fts_query(std::string_view text);
// The same, keeping only the pieces `keep` accepts. The store keeps the pieces in which the index's
// tokenizer finds a token: a piece of punctuation alone ("-", "#", "–") would be a term that matches
// nothing and, joined with AND, empty the whole search.
std::string fts_query(std::string_view text, const std::function<bool(std::string_view)>& keep);

// One page of the desktop's conversation list: {"conversations", "nextCursor"}.
struct MailConversationPage {
    std::vector<MailConversation> conversations;
    std::optional<MailCursor> next_cursor;
};
json::Json to_json(const MailConversationPage& page);
// The same JSON, the texts moved out of a page its owner gives up.
json::Json to_json(MailConversationPage&& page);
// The same JSON, each conversation's copies of its messages written once (to_json_copies_once).
json::Json to_json_copies_once(MailConversationPage&& page);

// A thread: (account id as lower-case hyphenated text, thread id).
using ThreadKey = std::pair<std::string, std::string>;

// Conversations per smart-inbox section when the query does not say; bounded to 1..100.
inline constexpr std::uint32_t kDefaultSmartInboxLimit = 3;
inline constexpr std::uint32_t kMaxSmartInboxLimit = 100;
// The sections of the smart inbox, in their output order.
inline constexpr std::string_view kSmartInboxSections[] = {"starred", "people",      "transactions", "notifications",
                                                           "newsletters", "other", "seen"};

// The request of the desktop's smart inbox.
struct SmartInboxQuery {
    std::vector<Uuid> account_ids;
    std::optional<std::uint32_t> limit;
};
void read_value(const json::Json& value, SmartInboxQuery& out);

// One row of the smart-inbox query, read by column name.
struct SmartConversationMatch {
    std::string section_id;
    std::string id;
    std::string account_id;
    std::string thread_id;
    Timestamp received_at{};
};
template <>
SmartConversationMatch from_row<SmartConversationMatch>(const db::Statement& row);

// One section of the smart inbox: {"id", "conversations", "nextCursor"}.
struct SmartInboxSectionPage {
    std::string id;
    std::vector<MailConversation> conversations;
    std::optional<MailCursor> next_cursor;
};
json::Json to_json(const SmartInboxSectionPage& page);
// The same JSON, the texts moved out of a section its owner gives up.
json::Json to_json(SmartInboxSectionPage&& page);
json::Json to_json_copies_once(SmartInboxSectionPage&& page);

}  // namespace pelso
