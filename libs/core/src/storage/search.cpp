#include "pelso/storage/search.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/text.hpp"

#include "storage/db_internal.hpp"
#include "storage/fts_terms.hpp"
#include "storage/row_values.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <type_traits>
#include <optional>
#include <utility>
#include <variant>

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
// The full-text index's own tokenizer (unicode61, the default of the messages_fts table), asked whether a
// word of the search text holds any token. Without it (an SQLite without FTS5) every word is kept.
class IndexTokenizer {
public:
    explicit IndexTokenizer(sqlite3* db) {
        fts5_api* api = nullptr;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
            sqlite3_step(st);
        }
        sqlite3_finalize(st);
        void* user = nullptr;
        if (api && api->xFindTokenizer(api, "unicode61", &user, &methods_) == SQLITE_OK &&
            methods_.xCreate(user, nullptr, 0, &tokenizer_) != SQLITE_OK)
            tokenizer_ = nullptr;
    }
    ~IndexTokenizer() {
        if (tokenizer_) methods_.xDelete(tokenizer_);
    }
    IndexTokenizer(const IndexTokenizer&) = delete;
    IndexTokenizer& operator=(const IndexTokenizer&) = delete;

    bool has_token(std::string_view word) const {
        if (!tokenizer_) return true;
        bool found = false;
        auto on_token = [](void* ctx, int, const char*, int, int, int) {
            *static_cast<bool*>(ctx) = true;
            return SQLITE_DONE;  // one is enough
        };
        methods_.xTokenize(tokenizer_, &found, FTS5_TOKENIZE_QUERY, word.data(), static_cast<int>(word.size()),
                           on_token);
        return found;
    }

private:
    fts5_tokenizer methods_{};
    Fts5Tokenizer* tokenizer_ = nullptr;
};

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

namespace {

json::Json cursor_json(const std::optional<MailCursor>& cursor) {
    return cursor ? to_json(*cursor) : json::Json(nullptr);
}

// A page's conversations, each with its copies written once.
json::Json conversations_copies_once(std::vector<MailConversation>&& conversations) {
    return json::array_of(conversations, [](MailConversation& c) { return to_json_copies_once(std::move(c)); });
}

// The writers of a page and of a smart-inbox section, from their conversations already written.
json::Json page_json(json::Json conversations, const std::optional<MailCursor>& next_cursor) {
    json::ObjectWriter out(2);
    out.add("conversations", std::move(conversations));
    out.add("nextCursor", cursor_json(next_cursor));
    return out.take();
}

json::Json section_json(std::string id, json::Json conversations, const std::optional<MailCursor>& next_cursor) {
    json::ObjectWriter out(3);
    out.add("id", std::move(id));
    out.add("conversations", std::move(conversations));
    out.add("nextCursor", cursor_json(next_cursor));
    return out.take();
}

}  // namespace

json::Json to_json(const SmartInboxSectionPage& page) {
    return section_json(page.id, json::array_of(page.conversations), page.next_cursor);
}

json::Json to_json(SmartInboxSectionPage&& page) {
    return section_json(std::move(page.id), json::array_of(std::move(page.conversations)), page.next_cursor);
}

json::Json to_json_copies_once(SmartInboxSectionPage&& page) {
    return section_json(std::move(page.id), conversations_copies_once(std::move(page.conversations)), page.next_cursor);
}

std::uint32_t effective_search_limit(const std::optional<std::uint32_t>& limit) {
    if (!limit) return kDefaultSearchLimit;
    if (*limit >= kMaxSearchLimit) return kMaxSearchLimit;
    return *limit == 0 ? 1 : *limit;
}

std::string storage_detail::indexed_fts_query(db::Connection& conn, std::string_view text) {
    IndexTokenizer tokenizer(db::raw_handle(conn));
    return fts_query(text, [&](std::string_view word) { return tokenizer.has_token(word); });
}

json::Json to_json(const MailConversationPage& page) {
    return page_json(json::array_of(page.conversations), page.next_cursor);
}

json::Json to_json(MailConversationPage&& page) {
    return page_json(json::array_of(std::move(page.conversations)), page.next_cursor);
}

json::Json to_json_copies_once(MailConversationPage&& page) {
    return page_json(conversations_copies_once(std::move(page.conversations)), page.next_cursor);
}

std::string fts_query(std::string_view text) {
    return fts_query(text, [](std::string_view) { return true; });
}

std::string fts_query(std::string_view text, const std::function<bool(std::string_view)>& keep) {
    // The full-text parser stops at a NUL byte even inside quotes, so NUL separates pieces like a blank.
    std::string text_without_nul(text);
    std::replace(text_without_nul.begin(), text_without_nul.end(), '\0', ' ');
    std::string out;
    for (std::string_view piece : text::split_whitespace(text_without_nul)) {
        if (!keep(piece)) continue;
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

namespace {

// Values bound to a search's placeholders, in the order the SQL names them.
using SearchValue = std::variant<std::string, std::int64_t>;

// A common word matches thousands of rows, and reading every one of them to sort them by date costs more
// than walking the newest messages in date order (an index holds the sort keys) until the page is full. The
// walk looks at a window of this many rows per requested row, at least kOrderedWalkMinimum; when the page
// is not full by then, the matches are rare and are read and sorted directly, as without text.
constexpr std::uint32_t kOrderedWalkRowsPerResult = 8;
constexpr std::uint32_t kOrderedWalkMinimum = 1000;

// Binds `values` to the placeholders after the first `skip`.
void bind_values(db::Statement& stmt, const std::vector<SearchValue>& values, int skip = 0) {
    int i = skip;
    for (const auto& value : values) std::visit([&](const auto& v) { stmt.bind(++i, v); }, value);
}

std::vector<MailSummary> run_search(db::Connection& conn, const std::string& sql, const std::vector<SearchValue>& values) {
    auto stmt = conn.prepare(sql);
    bind_values(stmt, values);
    std::vector<MailSummary> results;
    while (stmt.step()) results.push_back(from_row<MailSummary>(stmt));
    return results;
}

}  // namespace

std::vector<MailSummary> Store::search(const SearchQuery& query) const {
    auto conn = pool().acquire();
    // One view of the store for every statement below: the window's bounds are read apart from the page.
    db::Transaction read(*conn);
    IndexTokenizer tokenizer(db::raw_handle(*conn));
    const std::string match = fts_query(query.text, [&](std::string_view word) { return tokenizer.has_token(word); });
    const bool has_text = !match.empty();
    const bool special_family = query.mailbox && is_special_mailbox_family(*query.mailbox);
    const std::uint32_t limit = effective_search_limit(query.limit);

    // Conditions on the columns of the search-order index (account, mailbox, the cursor's sort keys), then
    // the others; each with its values.
    std::string keyed;
    std::vector<SearchValue> keyed_values;
    if (!query.account_ids.empty()) {
        keyed += " AND m.account_id IN (";
        for (size_t i = 0; i < query.account_ids.size(); ++i) {
            keyed += i == 0 ? "?" : ",?";
            keyed_values.emplace_back(query.account_ids[i].to_string());
        }
        keyed += ")";
    }
    if (!query.mailbox) {
        keyed += " AND m.mailbox NOT IN ('Spam', 'Trash') AND m.mailbox NOT LIKE 'Spam::%' AND m.mailbox NOT LIKE "
                 "'Trash::%'";
    } else if (special_family) {
        keyed += " AND (m.mailbox = ? OR m.mailbox LIKE ?)";
        keyed_values.emplace_back(*query.mailbox);
        keyed_values.emplace_back(*query.mailbox + "::%");
    } else {
        keyed += " AND m.mailbox = ?";
        keyed_values.emplace_back(*query.mailbox);
    }
    if (query.cursor) {
        keyed += " AND (m.received_at < ? OR (m.received_at = ? AND m.id < ?))";
        std::string at = format_store_time(query.cursor->received_at);
        keyed_values.emplace_back(at);
        keyed_values.emplace_back(std::move(at));
        keyed_values.emplace_back(query.cursor->id);
    }

    std::string rest;
    std::vector<SearchValue> rest_values;
    // The sender text is matched literally: "%" and "_" in it are escaped, not wildcards.
    if (query.from) {
        rest += " AND m.from_address LIKE ? ESCAPE '\\'";
        rest_values.emplace_back(contains_pattern(*query.from));
    }
    if (query.unread_only) rest += " AND m.is_read = 0";
    if (query.read_only) rest += " AND m.is_read = 1";
    if (query.flagged_only) rest += " AND m.is_flagged = 1";
    if (query.unflagged_only)
        rest += " AND NOT EXISTS (SELECT 1 FROM messages flagged WHERE flagged.account_id = m.account_id AND "
                "flagged.thread_id = m.thread_id AND flagged.is_flagged = 1)";
    if (query.category) {
        rest += " AND m.category = ?";
        rest_values.emplace_back(*query.category);
    }

    // The matching rows are ranked by their sort keys alone, and only the page's rows are read in full.
    const std::string order = " ORDER BY m.received_at DESC, m.id DESC";
    auto page_of = [&](const std::string& ranked) {
        return std::string("SELECT ") + kSearchColumns + " FROM messages m WHERE m.rowid IN (" + ranked + ")" + order;
    };
    auto append = [](std::vector<SearchValue>& to, const std::vector<SearchValue>& values) {
        to.insert(to.end(), values.begin(), values.end());
    };

    if (has_text) {
        // First the newest rows in date order. The window is a prefix of the whole order after the cursor,
        // so a full page found in it is the page. It is walked once, by rowid alone: the index holds the
        // sort keys, and rows are read only for conditions on other columns and for the page itself.
        const std::int64_t window =
            std::max<std::int64_t>(kOrderedWalkMinimum, std::int64_t{limit} * kOrderedWalkRowsPerResult);
        std::vector<std::int64_t> walked;
        {
            std::vector<SearchValue> values = keyed_values;
            values.emplace_back(window);
            auto st = conn->prepare("SELECT m.rowid FROM messages m WHERE 1=1" + keyed + order + " LIMIT ?");
            bind_values(st, values);
            while (st.step()) walked.push_back(st.get_int64(0));
        }
        // An empty window holds no page.
        if (!walked.empty()) {
            // The text's matches are asked for within the window's rowids alone. The full-text index keeps
            // them in rowid order and skips the others, where collecting every match of a common word cost
            // more than the rest of the search; newer mail mostly has nearby rowids.
            const auto [lowest, highest] = std::minmax_element(walked.begin(), walked.end());
            std::vector<std::int64_t> matching;
            {
                auto st = conn->prepare(
                    "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ? AND rowid BETWEEN ? AND ?");
                st.bind_all(match, *lowest, *highest);
                while (st.step()) matching.push_back(st.get_int64(0));
            }
            std::sort(matching.begin(), matching.end());
            // The window's matching rows in its order, each read with the other conditions until the page
            // is full.
            std::vector<MailSummary> results;
            auto row = conn->prepare(std::string("SELECT ") + kSearchColumns + " FROM messages m WHERE m.rowid = ?" +
                                     rest);
            for (std::int64_t rowid : walked) {
                if (!std::binary_search(matching.begin(), matching.end(), rowid)) continue;
                row.reset();
                row.bind(1, rowid);
                bind_values(row, rest_values, 1);
                if (row.step()) results.push_back(from_row<MailSummary>(row));
                if (results.size() >= limit) {
                    read.commit();
                    return results;
                }
            }
        }
    }

    std::string ranked = "SELECT m.rowid FROM messages m";
    if (has_text) ranked += " JOIN messages_fts f ON f.rowid=m.rowid";
    ranked += " WHERE 1=1";
    std::vector<SearchValue> values;
    if (has_text) {
        ranked += " AND messages_fts MATCH ?";
        values.emplace_back(match);
    }
    ranked += keyed + rest + order + " LIMIT ?";
    append(values, keyed_values);
    append(values, rest_values);
    values.emplace_back(std::int64_t{limit});
    auto results = run_search(*conn, page_of(ranked), values);
    read.commit();
    return results;
}

}  // namespace pelso
