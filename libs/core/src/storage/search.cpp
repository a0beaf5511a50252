#include "pelso/storage/search.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/unicode.hpp"

#include "storage/row_values.hpp"

#include <algorithm>

namespace pelso {

namespace {

std::vector<Uuid> read_uuid_list(const json::Json& value) {
    if (!value.is_array()) throw json::invalid_type(value, "a sequence");
    std::vector<Uuid> out;
    for (const auto& item : value) out.push_back(json::read_as<Uuid>(item));
    return out;
}

template <class T>
std::optional<T> read_optional(const json::Json& value) {
    if (value.is_null()) return std::nullopt;
    return json::read_as<T>(value);
}

Error invalid_length(size_t length, std::string_view expected) {
    return Error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// LIKE pattern matching any text that contains `text` literally.
std::string contains_pattern(std::string_view text) {
    std::string pattern = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

constexpr const char* kSearchColumns =
    "m.id, m.account_id, m.mailbox, m.uid, m.message_id, m.in_reply_to, m.reference_ids, m.thread_id, m.subject, "
    "m.from_name, m.from_address, m.to_addresses, m.cc_addresses, m.bcc_addresses, m.reply_to_addresses, "
    "m.received_at, m.snippet, m.body_text, m.body_html, m.content_state, m.unsubscribe_kind, m.unsubscribe_url, "
    "m.is_read, m.is_flagged, m.has_attachments, m.category, m.classification_confidence, m.classification_source, "
    "m.classification_signals";

}  // namespace

json::Json to_json(const MailCursor& cursor) {
    json::Json out = json::Json::object();
    out["received_at"] = format_json_time(cursor.received_at);
    out["id"] = cursor.id;
    return out;
}

void read_value(const json::Json& value, MailCursor& out) {
    if (value.is_array()) {
        if (value.size() != 2) throw invalid_length(value.size(), "struct MailCursor with 2 elements");
        out.received_at = json::read_as<Timestamp>(value[0]);
        out.id = json::read_as<std::string>(value[1]);
        return;
    }
    json::ObjectReader reader(value, "MailCursor");
    out.received_at = reader.required<Timestamp>("received_at");
    out.id = reader.required<std::string>("id");
}

json::Json to_json(const SearchQuery& q) {
    json::Json accounts = json::Json::array();
    for (const auto& a : q.account_ids) accounts.push_back(a.to_string());
    json::Json out = json::Json::object();
    out["text"] = q.text;
    out["account_ids"] = std::move(accounts);
    out["mailbox"] = json::optional_value(q.mailbox);
    out["from"] = json::optional_value(q.from);
    out["unread_only"] = q.unread_only;
    out["read_only"] = q.read_only;
    out["flagged_only"] = q.flagged_only;
    out["unflagged_only"] = q.unflagged_only;
    out["category"] = json::optional_value(q.category);
    out["limit"] = json::optional_value(q.limit);
    out["cursor"] = q.cursor ? to_json(*q.cursor) : json::Json(nullptr);
    return out;
}

void read_value(const json::Json& value, SearchQuery& out) {
    if (value.is_array()) {
        if (value.size() != 11) throw invalid_length(value.size(), "struct SearchQuery with 11 elements");
        out.text = json::read_as<std::string>(value[0]);
        out.account_ids = read_uuid_list(value[1]);
        out.mailbox = read_optional<std::string>(value[2]);
        out.from = read_optional<std::string>(value[3]);
        out.unread_only = json::read_as<bool>(value[4]);
        out.read_only = json::read_as<bool>(value[5]);
        out.flagged_only = json::read_as<bool>(value[6]);
        out.unflagged_only = json::read_as<bool>(value[7]);
        out.category = read_optional<std::string>(value[8]);
        out.limit = read_optional<std::uint32_t>(value[9]);
        out.cursor = read_optional<MailCursor>(value[10]);
        return;
    }
    json::ObjectReader reader(value, "SearchQuery");
    out.text = reader.required<std::string>("text");
    const json::Json* accounts = reader.find("account_ids");
    if (!accounts) throw json::missing_field("account_ids");
    out.account_ids = read_uuid_list(*accounts);
    out.mailbox = reader.optional<std::string>("mailbox");
    out.from = reader.optional<std::string>("from");
    out.unread_only = reader.required<bool>("unread_only");
    out.read_only = reader.has("read_only") ? reader.required<bool>("read_only") : false;
    out.flagged_only = reader.required<bool>("flagged_only");
    out.unflagged_only = reader.has("unflagged_only") ? reader.required<bool>("unflagged_only") : false;
    out.category = reader.optional<std::string>("category");
    out.limit = reader.optional<std::uint32_t>("limit");
    out.cursor = reader.optional<MailCursor>("cursor");
}

void read_value(const json::Json& value, SmartInboxQuery& out) {
    if (value.is_array()) {
        if (value.empty() || value.size() > 2)
            throw invalid_length(value.size(), "struct SmartInboxQuery with 2 elements");
        out.account_ids = read_uuid_list(value[0]);
        out.limit = value.size() == 2 ? read_optional<std::uint32_t>(value[1]) : std::nullopt;
        return;
    }
    json::ObjectReader reader(value, "SmartInboxQuery");
    const json::Json* accounts = reader.find("account_ids");
    if (!accounts) throw json::missing_field("account_ids");
    out.account_ids = read_uuid_list(*accounts);
    out.limit = reader.optional<std::uint32_t>("limit");
}

template <>
SmartConversationMatch from_row<SmartConversationMatch>(const db::Statement& row) {
    using namespace storage_detail;
    return SmartConversationMatch{required_text(row, "section_id"), required_text(row, "id"),
                                  required_text(row, "account_id"), required_text(row, "thread_id"),
                                  required_time(row, "received_at")};
}

json::Json to_json(const SmartInboxSectionPage& page) {
    json::Json conversations = json::Json::array();
    for (const auto& c : page.conversations) conversations.push_back(to_json(c));
    json::Json out = json::Json::object();
    out["id"] = page.id;
    out["conversations"] = std::move(conversations);
    out["nextCursor"] = page.next_cursor ? to_json(*page.next_cursor) : json::Json(nullptr);
    return out;
}

std::uint32_t effective_search_limit(const std::optional<std::uint32_t>& limit) {
    if (!limit) return kDefaultSearchLimit;
    if (*limit >= kMaxSearchLimit) return kMaxSearchLimit;
    return *limit == 0 ? 1 : *limit;
}

std::string fts_query(std::string_view text) {
    // The full-text parser stops at a NUL byte even inside quotes, so NUL separates pieces like a blank.
    std::string text_without_nul(text);
    std::replace(text_without_nul.begin(), text_without_nul.end(), '\0', ' ');
    std::string out;
    for (std::string_view piece : split_unicode_whitespace(text_without_nul)) {
        if (!out.empty()) out += " AND ";
        out += '"';
        for (char c : piece) {
            if (c == '"') out += '"';
            out += c;
        }
        out += "\"*";
    }
    return out;
}

std::vector<MailSummary> Store::search(const SearchQuery& query) const {
    const bool has_text = !fts_query(query.text).empty();
    const bool special_family = query.mailbox && is_special_mailbox_family(*query.mailbox);

    std::string sql = std::string("SELECT ") + kSearchColumns + " FROM messages m";
    if (has_text) sql += " JOIN messages_fts f ON f.rowid=m.rowid";
    sql += " WHERE 1=1";
    if (has_text) sql += " AND messages_fts MATCH ?";
    if (!query.account_ids.empty()) {
        sql += " AND m.account_id IN (";
        for (size_t i = 0; i < query.account_ids.size(); ++i) sql += i == 0 ? "?" : ",?";
        sql += ")";
    }
    if (!query.mailbox)
        sql += " AND m.mailbox NOT IN ('Spam', 'Trash') AND m.mailbox NOT LIKE 'Spam::%' AND m.mailbox NOT LIKE 'Trash::%'";
    else if (special_family)
        sql += " AND (m.mailbox = ? OR m.mailbox LIKE ?)";
    else
        sql += " AND m.mailbox = ?";
    // The sender text is matched literally: "%" and "_" in it are escaped, not wildcards.
    if (query.from) sql += " AND m.from_address LIKE ? ESCAPE '\\'";
    if (query.unread_only) sql += " AND m.is_read = 0";
    if (query.read_only) sql += " AND m.is_read = 1";
    if (query.flagged_only) sql += " AND m.is_flagged = 1";
    if (query.unflagged_only)
        sql += " AND NOT EXISTS (SELECT 1 FROM messages flagged WHERE flagged.account_id = m.account_id AND "
               "flagged.thread_id = m.thread_id AND flagged.is_flagged = 1)";
    if (query.category) sql += " AND m.category = ?";
    if (query.cursor) sql += " AND (m.received_at < ? OR (m.received_at = ? AND m.id < ?))";
    sql += " ORDER BY m.received_at DESC, m.id DESC LIMIT ?";

    auto conn = pool().acquire();
    auto stmt = conn->prepare(sql);
    int i = 0;
    if (has_text) stmt.bind(++i, fts_query(query.text));
    for (const auto& account : query.account_ids) stmt.bind(++i, account.to_string());
    if (query.mailbox) {
        stmt.bind(++i, *query.mailbox);
        if (special_family) stmt.bind(++i, *query.mailbox + "::%");
    }
    if (query.from) stmt.bind(++i, contains_pattern(*query.from));
    if (query.category) stmt.bind(++i, *query.category);
    if (query.cursor) {
        std::string at = format_store_time(query.cursor->received_at);
        stmt.bind(++i, at);
        stmt.bind(++i, at);
        stmt.bind(++i, query.cursor->id);
    }
    stmt.bind(++i, effective_search_limit(query.limit));

    std::vector<MailSummary> results;
    while (stmt.step()) results.push_back(from_row<MailSummary>(stmt));
    return results;
}

}  // namespace pelso
