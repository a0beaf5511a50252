#include "pelso/storage/search.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/storage/threading.hpp"
#include "pelso/support/text.hpp"

#include "storage/fts_terms.hpp"
#include "storage/row_values.hpp"
#include "storage/store_support.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <variant>

namespace pelso {

using namespace storage_detail;

namespace {

// Every message column with the bodies and the classification signals left out: lists carry metadata only.
constexpr std::string_view kListColumns =
    "m.id, m.account_id, m.mailbox, m.uid, m.message_id, m.in_reply_to, m.reference_ids, m.thread_id, m.subject, "
    "m.from_name, m.from_address, m.to_addresses, m.cc_addresses, m.bcc_addresses, m.reply_to_addresses, "
    "m.received_at, m.snippet, '' AS body_text, NULL AS body_html, m.content_state, m.unsubscribe_kind, "
    "m.unsubscribe_url, m.is_read, m.is_flagged, m.has_attachments, m.category, m.classification_confidence, "
    "m.classification_source, '' AS classification_signals";

// The rows of an account's threads named in a JSON array of thread ids, oldest first.
const std::string kThreadRows = "SELECT " + std::string(kListColumns) +
                                " FROM messages m INDEXED BY messages_account_thread WHERE m.account_id = ?1 AND "
                                "m.thread_id IN (SELECT value FROM json_each(?2)) ORDER BY m.received_at, m.id";
// The bounded walk of a conversation search looks at this many rows per requested row, at least the minimum.
constexpr std::int64_t kWalkRowsPerResult = 8;
constexpr std::int64_t kWalkMinimum = 1000;
constexpr std::uint32_t kMaxMatchLimit = kMaxSearchLimit + 1;

using Value = std::variant<std::string, std::int64_t>;

void bind_values(db::Statement& st, const std::vector<Value>& values) {
    int i = 0;
    for (const auto& v : values) std::visit([&](const auto& x) { st.bind(++i, x); }, v);
}

// The mailbox scope of a query on the rows of alias `a`, with its values.
void mailbox_scope(std::string& sql, std::vector<Value>& values, const std::optional<std::string>& mailbox,
                   std::string_view a) {
    const std::string col = std::string(a) + ".mailbox";
    if (!mailbox) {
        sql += " AND " + col + " NOT IN ('Spam', 'Trash') AND " + col + " NOT LIKE 'Spam::%' AND " + col +
               " NOT LIKE 'Trash::%'";
    } else if (is_special_mailbox_family(*mailbox)) {
        sql += " AND (" + col + " = ? OR " + col + " LIKE ?)";
        values.emplace_back(*mailbox);
        values.emplace_back(*mailbox + "::%");
    } else {
        sql += " AND " + col + " = ?";
        values.emplace_back(*mailbox);
    }
}

std::string account_placeholders(std::size_t n) { return placeholders(n, ","); }

std::uint32_t smart_inbox_limit(const std::optional<std::uint32_t>& limit) {
    if (!limit) return kDefaultSmartInboxLimit;
    return std::clamp<std::uint32_t>(*limit, 1, kMaxSmartInboxLimit);
}

// A thread's representative in the smart inbox: its newest Inbox copy (received time as stored, then id).
struct SmartInboxCandidate {
    std::string received_text;
    SmartConversationMatch match;
};

bool newer_candidate(const SmartInboxCandidate& a, const SmartInboxCandidate& b) {
    if (a.received_text != b.received_text) return a.received_text > b.received_text;
    return a.match.id > b.match.id;
}

constexpr std::string_view kSmartCategories[] = {"people", "transactions", "notifications", "newsletters", "other"};
// The sections named after a category; an unread thread of no category (not classified yet) or of one no
// section shows stands under "other".
constexpr std::string_view kNamedCategories[] = {"people", "transactions", "notifications", "newsletters"};

std::string_view unread_section(const std::optional<std::string>& category) {
    if (category)
        for (auto named : kNamedCategories)
            if (*category == named) return named;
    return "other";
}
// The walk in date order looks at this many representatives at least; sections still short after the walk (a
// category with hardly any unread thread) are completed by one pass over every Inbox row instead.
constexpr std::size_t kSmartWalkRepresentatives = 300;
// The walk costs a few index lookups per row, the pass a small part of one: past the first representatives
// the walk goes on only while it stays cheaper than the pass, at about one representative for this many Inbox
// rows, and never beyond the most below. A small Inbox is then completed by the pass rather than walked whole.
constexpr std::size_t kSmartPassRowsPerRepresentative = 12;
constexpr std::size_t kSmartWalkMostRepresentatives = 2000;

// Row `m` is its thread's newest Inbox copy.
constexpr std::string_view kNewestInboxCopy =
    " AND NOT EXISTS (SELECT 1 FROM messages newer WHERE newer.account_id = m.account_id AND newer.mailbox = "
    "'INBOX' AND newer.thread_id = m.thread_id AND newer.received_at >= m.received_at AND (newer.received_at > "
    "m.received_at OR newer.id > m.id))";
constexpr std::string_view kUnreadInboxCopy =
    "EXISTS (SELECT 1 FROM messages unread WHERE unread.account_id = m.account_id AND unread.thread_id = "
    "m.thread_id AND unread.mailbox = 'INBOX' AND unread.is_read = 0)";
constexpr std::string_view kFlaggedCopy =
    "EXISTS (SELECT 1 FROM messages flagged WHERE flagged.account_id = m.account_id AND flagged.thread_id = "
    "m.thread_id AND flagged.is_flagged = 1)";
// The newest Inbox copy of the thread named by `candidate.thread_id`, as row `m`.
constexpr std::string_view kRepresentativeOfCandidate =
    " JOIN messages m ON m.rowid = (SELECT x.rowid FROM messages x WHERE x.account_id = ?1 AND x.mailbox = 'INBOX' "
    "AND x.thread_id = candidate.thread_id ORDER BY x.received_at DESC, x.id DESC LIMIT 1)";
constexpr std::string_view kBeforeCursor = " AND (m.received_at < ?2 OR (m.received_at = ?2 AND m.id < ?3))";
constexpr std::string_view kNewestFirst = " ORDER BY m.received_at DESC, m.id DESC";

SmartInboxCandidate smart_candidate(const db::Statement& st, std::string_view section) {
    return SmartInboxCandidate{st.get<std::string>("received_at"),
                               SmartConversationMatch{std::string(section), st.get<std::string>("id"),
                                                      st.get<std::string>("account_id"),
                                                      st.get<std::string>("thread_id"), required_time(st, "received_at")}};
}

// The newest `wanted` representatives of each smart-inbox section in one account's Inbox, newest first. A
// representative is starred when any copy of its thread (in any mailbox) is flagged; sorted by its category
// (unread_section) when its thread has an unread Inbox copy and none flagged; seen when its thread has no
// unread Inbox copy.
// The Inbox is walked newest first until every section is full, which on a usual Inbox takes a few pages of
// rows; past its bound the sections still short are completed from the older threads.
std::map<std::string, std::vector<SmartInboxCandidate>, std::less<>> smart_inbox_candidates(
    db::Connection& conn, const std::string& account, std::size_t wanted) {
    std::map<std::string, std::vector<SmartInboxCandidate>, std::less<>> sections;
    for (auto id : kSmartInboxSections) sections[std::string(id)];
    auto full = [&](std::string_view id) { return sections.find(id)->second.size() >= wanted; };
    auto add = [&](std::string_view id, const db::Statement& st) {
        if (!full(id)) sections.find(id)->second.push_back(smart_candidate(st, id));
    };
    auto all_full = [&] {
        return std::all_of(sections.begin(), sections.end(), [&](const auto& s) { return s.second.size() >= wanted; });
    };

    std::optional<std::pair<std::string, std::string>> cursor;
    {
        auto walk = conn.prepare("SELECT m.id, m.account_id, m.thread_id, m.received_at, m.category, " +
                                 std::string(kUnreadInboxCopy) + " AS any_unread, " + std::string(kFlaggedCopy) +
                                 " AS any_flagged FROM messages m INDEXED BY messages_account_mailbox_date WHERE "
                                 "m.account_id = ?1 AND m.mailbox = 'INBOX'" + std::string(kNewestInboxCopy) +
                                 std::string(kNewestFirst));
        walk.bind(1, account);
        // How far the walk may go, from the Inbox's size (counted only as far as it matters).
        auto walk_bound = [&] {
            auto count = conn.prepare(
                "SELECT COUNT(*) FROM (SELECT 1 FROM messages INDEXED BY messages_account_mailbox_date WHERE "
                "account_id = ?1 AND mailbox = 'INBOX' LIMIT ?2)");
            count.bind(1, account);
            count.bind(2, static_cast<std::int64_t>(kSmartWalkMostRepresentatives * kSmartPassRowsPerRepresentative));
            count.step();
            const auto rows = static_cast<std::size_t>(count.get<std::int64_t>(0));
            return std::clamp(rows / kSmartPassRowsPerRepresentative, kSmartWalkRepresentatives,
                              kSmartWalkMostRepresentatives);
        };
        std::size_t bound = kSmartWalkRepresentatives;
        std::size_t walked = 0;
        while (!all_full() && walk.step()) {
            const bool unread = walk.get<bool>("any_unread");
            const bool flagged = walk.get<bool>("any_flagged");
            if (flagged) add("starred", walk);
            if (!unread) add("seen", walk);
            if (unread && !flagged) add(unread_section(walk.get<std::optional<std::string>>("category")), walk);
            if (++walked == bound) {
                if (bound == kSmartWalkRepresentatives) {
                    bound = walk_bound();
                    if (walked < bound) continue;
                }
                cursor.emplace(walk.get<std::string>("received_at"), walk.get<std::string>("id"));
                break;
            }
        }
    }
    if (!cursor || all_full()) return sections;

    auto older = [&](const std::string& sql, std::size_t limit_value, auto&& each) {
        auto st = conn.prepare(sql);
        st.bind(1, account);
        st.bind(2, cursor->first);
        st.bind(3, cursor->second);
        if (limit_value) st.bind(4, static_cast<std::int64_t>(limit_value));
        while (st.step())
            if (!each(st)) break;
    };
    const std::string columns = "SELECT m.id, m.account_id, m.thread_id, m.received_at, m.category";
    if (!full("starred")) {
        auto& rows = sections.find("starred")->second;
        older(columns + " FROM (SELECT DISTINCT thread_id FROM messages WHERE account_id = ?1 AND is_flagged = 1) "
                        "candidate" + std::string(kRepresentativeOfCandidate) + " WHERE 1=1" + std::string(kBeforeCursor) +
                  std::string(kNewestFirst) + " LIMIT ?4",
              wanted - rows.size(), [&](const db::Statement& st) {
                  add("starred", st);
                  return true;
              });
    }
    const bool categories_short = std::any_of(std::begin(kSmartCategories), std::end(kSmartCategories),
                                              [&](std::string_view id) { return !full(id); });
    if (categories_short) {
        // A section of few or no unread threads is completed, or found empty, only by looking at every unread
        // Inbox thread's representative. One pass over the Inbox's threads in the representative index (each
        // thread's newest copy first, its category in the index), with the unread and the flagged threads held
        // in memory, costs a small part of a lookup per unread thread.
        auto thread_set = [&](const std::string& sql) {
            std::unordered_set<std::string> out;
            auto st = conn.prepare(sql);
            st.bind(1, account);
            while (st.step())
                if (!st.is_null(0)) out.emplace(st.get_text_view(0));
            return out;
        };
        const auto unread_threads = thread_set(
            "SELECT DISTINCT thread_id FROM messages INDEXED BY messages_thread_unread WHERE account_id = ?1 AND "
            "mailbox = 'INBOX' AND is_read = 0");
        const auto flagged_threads = thread_set(
            "SELECT DISTINCT thread_id FROM messages INDEXED BY messages_thread_flagged WHERE account_id = ?1 AND "
            "is_flagged = 1");
        // Per short section, the newest representatives found so far, at most as many as it lacks.
        std::map<std::string_view, std::vector<SmartInboxCandidate>> best;
        for (auto id : kSmartCategories)
            if (!full(id)) best[id];
        auto st = conn.prepare(
            "SELECT id, account_id, thread_id, received_at, category FROM messages INDEXED BY "
            "messages_smart_representative WHERE account_id = ?1 AND mailbox = 'INBOX' AND thread_id IS NOT NULL "
            "ORDER BY thread_id, received_at DESC, id DESC");
        st.bind(1, account);
        std::string previous_thread;
        bool first_row = true;
        while (st.step()) {
            const std::string_view thread = st.get_text_view(2);
            if (!first_row && thread == previous_thread) continue;
            first_row = false;
            previous_thread.assign(thread);
            // Representatives newer than the cursor were seen by the walk.
            const std::string_view received = st.get_text_view(3);
            if (received > cursor->first || (received == cursor->first && st.get_text_view(0) >= cursor->second))
                continue;
            if (!unread_threads.contains(previous_thread) || flagged_threads.contains(previous_thread)) continue;
            auto section = best.find(unread_section(st.get<std::optional<std::string>>(4)));
            if (section == best.end()) continue;
            auto& rows = section->second;
            const std::size_t lacking = wanted - sections.find(section->first)->second.size();
            if (rows.size() == lacking) {
                const auto& oldest = rows.back();
                const std::string_view id = st.get_text_view(0);
                if (received < oldest.received_text || (received == oldest.received_text && id < oldest.match.id))
                    continue;
                rows.pop_back();
            }
            auto candidate = smart_candidate(st, section->first);
            rows.insert(std::upper_bound(rows.begin(), rows.end(), candidate, newer_candidate), std::move(candidate));
        }
        for (auto& [id, rows] : best)
            for (auto& row : rows) sections.find(id)->second.push_back(std::move(row));
    }
    if (!full("seen")) {
        auto& rows = sections.find("seen")->second;
        older(columns + " FROM messages m INDEXED BY messages_account_mailbox_date WHERE m.account_id = ?1 AND "
                        "m.mailbox = 'INBOX'" + std::string(kBeforeCursor) + std::string(kNewestInboxCopy) +
                  " AND NOT " + std::string(kUnreadInboxCopy) + std::string(kNewestFirst) + " LIMIT ?4",
              wanted - rows.size(), [&](const db::Statement& st) {
                  add("seen", st);
                  return true;
              });
    }
    return sections;
}

const std::string kTargetColumns = "SELECT " + std::string(kMailSummaryColumns) + " FROM messages ";

}  // namespace

// Each thread is represented by its newest matching row (received time, then id, both descending). The
// category is tested on the representative row; the flagged conditions look at every row of the thread,
// the unread ones at its rows in the searched mailbox scope; the cursor and the order apply to the
// representatives.
//
// Two ways to the same rows. First a walk over a bounded window of the newest rows in scope after the
// cursor (the search-order index yields them in order), keeping a row when no newer matching row of its
// thread exists: the window is a prefix of the whole order, so a full page found in it, or whatever it
// found when it held every row left, is the answer, and the usual first page reads about a page of rows.
// Otherwise (rare words, sparse filters) one statement numbers the matching rows of each thread and keeps
// the first, which costs in proportion to the matching rows rather than to the rows walked.
std::vector<MailSummary> Store::search_conversation_matches(const SearchQuery& query) const {
    auto conn = pool().acquire();
    const std::string match = text::trim(query.text).empty() ? std::string() : indexed_fts_query(*conn, query.text);
    const bool has_text = !match.empty();
    const std::uint32_t limit = query.limit ? std::clamp<std::uint32_t>(*query.limit, 1, kMaxMatchLimit)
                                            : kDefaultSearchLimit;
    // The statements' shapes are few (the filters given, the number of accounts), so they are kept prepared.
    auto run = [&](const std::string& sql, const std::vector<Value>& values) {
        auto st = conn->prepare(sql);
        bind_values(st, values);
        std::vector<MailSummary> rows;
        while (st.step()) rows.push_back(from_row<MailSummary>(st));
        return rows;
    };

    // The sender condition on the rows of alias `a`.
    auto from_condition = [&](std::string& sql, std::vector<Value>& values, std::string_view a) {
        if (!query.from) return;
        sql += " AND " + std::string(a) + ".from_address LIKE ?";
        values.emplace_back("%" + *query.from + "%");
    };
    // The conditions on the thread of the representative row (alias `a`).
    auto thread_conditions = [&](std::string& sql, std::vector<Value>& values, std::string_view a) {
        const std::string r(a);
        if (query.category) {
            sql += " AND " + r + ".category = ?";
            values.emplace_back(*query.category);
        }
        if (query.flagged_only)
            sql += " AND EXISTS (SELECT 1 FROM messages flagged WHERE flagged.account_id = " + r +
                   ".account_id AND flagged.thread_id = " + r + ".thread_id AND flagged.is_flagged = 1)";
        auto unread_clause = [&](bool exists) {
            sql += exists ? " AND EXISTS" : " AND NOT EXISTS";
            sql += " (SELECT 1 FROM messages unread WHERE unread.account_id = " + r +
                   ".account_id AND unread.thread_id = " + r + ".thread_id AND unread.is_read = 0";
            mailbox_scope(sql, values, query.mailbox, "unread");
            sql += ")";
        };
        if (query.unread_only) unread_clause(true);
        if (query.read_only) unread_clause(false);
    };
    const std::string unflagged =
        " AND NOT EXISTS (SELECT 1 FROM messages flagged WHERE flagged.account_id = m.account_id AND "
        "flagged.thread_id = m.thread_id AND flagged.is_flagged = 1)";
    auto cursor_condition = [&](std::string& sql, std::vector<Value>& values, std::string_view a) {
        if (!query.cursor) return;
        const std::string r(a);
        sql += " AND (" + r + "received_at < ? OR (" + r + "received_at = ? AND " + r + "id < ?))";
        const std::string at = format_store_time(query.cursor->received_at);
        values.emplace_back(at);
        values.emplace_back(at);
        values.emplace_back(query.cursor->id);
    };

    {
        const std::int64_t window =
            std::max<std::int64_t>(kWalkMinimum, std::int64_t{limit} * kWalkRowsPerResult);
        // The window: the newest rows of the accounts and the mailbox scope after the cursor. The unary plus
        // keeps the planner off the account indexes, so that it walks the search-order index and stops.
        std::string keyed = " FROM messages m INDEXED BY messages_search_order WHERE 1=1";
        std::vector<Value> keyed_values;
        if (!query.account_ids.empty()) {
            keyed += " AND +m.account_id IN (" + account_placeholders(query.account_ids.size()) + ")";
            for (const auto& id : query.account_ids) keyed_values.emplace_back(id.to_string());
        }
        mailbox_scope(keyed, keyed_values, query.mailbox, "m");
        // The cursor as one row value, so that the planner walks the index from it instead of gathering
        // every older row through each arm of an OR and sorting them.
        if (query.cursor) {
            keyed += " AND (m.received_at, m.id) < (?, ?)";
            keyed_values.emplace_back(format_store_time(query.cursor->received_at));
            keyed_values.emplace_back(query.cursor->id);
        }

        // The window's oldest row, read from the index alone; none when the window holds every row left.
        std::vector<Value> values = keyed_values;
        std::optional<std::pair<std::string, std::string>> edge;
        {
            auto st = conn->prepare("SELECT m.received_at, m.id" + keyed +
                                    " ORDER BY m.received_at DESC, m.id DESC LIMIT 1 OFFSET ?");
            bind_values(st, values);
            st.bind(static_cast<int>(values.size()) + 1, window - 1);
            if (st.step()) edge.emplace(st.get_text(0), st.get_text(1));
        }
        // The rows of the window in order, each kept when no newer matching row of its thread exists; the
        // walk stops at the page's last row, so a usual first page reads about a page of rows.
        std::string sql = "SELECT " + std::string(kListColumns) + keyed;
        if (edge) {
            sql += " AND (m.received_at, m.id) >= (?, ?)";
            values.emplace_back(edge->first);
            values.emplace_back(edge->second);
        }
        if (has_text) {
            sql += " AND m.rowid IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?)";
            values.emplace_back(match);
        }
        from_condition(sql, values, "m");
        if (query.unflagged_only) sql += unflagged;
        thread_conditions(sql, values, "m");
        // No newer matching row in the same thread; the received time is compared as a range first so
        // that the thread index answers it.
        sql += " AND NOT EXISTS (SELECT 1 FROM messages newer WHERE newer.account_id = m.account_id AND "
               "newer.thread_id = m.thread_id AND newer.received_at >= m.received_at AND "
               "(newer.received_at > m.received_at OR newer.id > m.id)";
        mailbox_scope(sql, values, query.mailbox, "newer");
        from_condition(sql, values, "newer");
        if (has_text) {
            sql += " AND newer.rowid IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?)";
            values.emplace_back(match);
        }
        sql += ") ORDER BY m.received_at DESC, m.id DESC LIMIT ?";
        values.emplace_back(std::int64_t{limit});

        auto rows = run(sql, values);
        if (rows.size() == limit || !edge) return rows;
    }

    std::vector<Value> values;
    std::string sql = "WITH matching AS (SELECT " + std::string(kListColumns) +
                      ", ROW_NUMBER() OVER (PARTITION BY m.account_id, m.thread_id ORDER BY m.received_at DESC, "
                      "m.id DESC) AS thread_rank FROM ";
    // The full-text hits drive the join: probed from the messages side, the index is searched once per
    // message of the mailbox, which grows with the square of a large store.
    sql += has_text ? "messages_fts f CROSS JOIN messages m ON m.rowid=f.rowid" : "messages m";
    sql += " WHERE 1=1";
    if (has_text) {
        sql += " AND messages_fts MATCH ?";
        values.emplace_back(match);
    }
    if (!query.account_ids.empty()) {
        sql += " AND m.account_id IN (" + account_placeholders(query.account_ids.size()) + ")";
        for (const auto& id : query.account_ids) values.emplace_back(id.to_string());
    }
    mailbox_scope(sql, values, query.mailbox, "m");
    from_condition(sql, values, "m");
    if (query.unflagged_only) sql += unflagged;
    sql += ") SELECT matching.* FROM matching WHERE thread_rank = 1";
    thread_conditions(sql, values, "matching");
    cursor_condition(sql, values, "");
    sql += " ORDER BY received_at DESC, id DESC LIMIT ?";
    values.emplace_back(std::int64_t{limit});
    return run(sql, values);
}

MailConversationPage Store::search_conversation_page(const SearchQuery& query) const {
    const std::uint32_t page_size = effective_search_limit(query.limit);
    SearchQuery bounded = query;
    bounded.limit = page_size + 1;
    auto rows = search_conversation_matches(bounded);

    MailConversationPage page;
    if (rows.size() > page_size) {
        rows.resize(page_size);
        page.next_cursor = MailCursor{rows.back().received_at, rows.back().id};
    }
    std::vector<ThreadKey> keys;
    keys.reserve(rows.size());
    for (const auto& r : rows) keys.emplace_back(r.account_id, r.thread_id);
    auto conversations = hydrate_conversations_by_keys(keys, query.mailbox);
    for (const auto& key : keys)
        if (auto it = conversations.find(key); it != conversations.end()) page.conversations.push_back(std::move(it->second));
    return page;
}

std::map<ThreadKey, MailConversation> Store::hydrate_conversations_by_keys(
    const std::vector<ThreadKey>& keys, const std::optional<std::string>& target_mailbox) const {
    // Per account, its threads' ids go in one bound value, so that one prepared statement serves every
    // page; the thread index finds each thread's rows.
    std::map<std::string_view, json::Json> threads_by_account;
    for (const auto& [account, thread] : keys) {
        auto& threads = threads_by_account[account];
        if (threads.is_null()) threads = json::Json::array();
        threads.push_back(thread);
    }
    std::vector<MailSummary> rows;
    {
        auto conn = pool().acquire();
        for (const auto& [account, threads] : threads_by_account) {
            auto st = conn->prepare(kThreadRows);
            st.bind(1, account);
            st.bind(2, json::dump(threads));
            while (st.step()) rows.push_back(from_row<MailSummary>(st));
        }
    }
    std::map<ThreadKey, std::vector<MailSummary>> groups;
    for (auto& row : rows) {
        if (!mailbox_allowed_for_target(row.mailbox, target_mailbox)) continue;
        ThreadKey key{row.account_id, row.thread_id};
        groups[std::move(key)].push_back(std::move(row));
    }
    std::map<ThreadKey, MailConversation> out;
    for (auto& [key, group] : groups)
        if (auto c = mail_conversation_from_sources(key.first, key.second, std::move(group), target_mailbox))
            out.emplace(key, std::move(*c));
    return out;
}

std::vector<SmartInboxSectionPage> Store::search_smart_inbox(const SmartInboxQuery& query) const {
    const std::uint32_t limit = smart_inbox_limit(query.limit);
    std::vector<SmartInboxSectionPage> sections;
    for (auto id : kSmartInboxSections) sections.push_back(SmartInboxSectionPage{std::string(id), {}, std::nullopt});
    if (query.account_ids.empty()) return sections;

    // Each section's newest representatives of every account, merged; one more than the page shows, so
    // that a next page is known.
    const std::size_t wanted = std::size_t{limit} + 1;
    std::map<std::string, std::vector<SmartInboxCandidate>, std::less<>> candidates;
    {
        auto conn = pool().acquire();
        // One view of the store for every statement of every account.
        db::Transaction read(*conn);
        std::set<std::string> accounts;
        for (const auto& id : query.account_ids) accounts.insert(id.to_string());
        for (const auto& account : accounts)
            for (auto& [section, rows] : smart_inbox_candidates(*conn, account, wanted)) {
                auto& merged = candidates[section];
                merged.insert(merged.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
            }
        read.commit();
    }
    std::map<std::string, std::vector<SmartConversationMatch>, std::less<>> by_section;
    for (auto& [section, rows] : candidates) {
        std::sort(rows.begin(), rows.end(), newer_candidate);
        if (rows.size() > wanted) rows.resize(wanted);
        auto& out = by_section[section];
        for (auto& row : rows) out.push_back(std::move(row.match));
    }
    std::set<ThreadKey> keys;
    for (auto& section : sections) {
        auto it = by_section.find(section.id);
        if (it == by_section.end()) continue;
        auto& rows = it->second;
        if (rows.size() > limit) {
            rows.resize(limit);
            section.next_cursor = MailCursor{rows.back().received_at, rows.back().id};
        }
        for (const auto& r : rows) keys.emplace(r.account_id, r.thread_id);
    }
    auto conversations = hydrate_conversations_by_keys({keys.begin(), keys.end()}, std::string("INBOX"));
    for (auto& section : sections) {
        auto it = by_section.find(section.id);
        if (it == by_section.end()) continue;
        for (const auto& r : it->second)
            if (auto c = conversations.find({r.account_id, r.thread_id}); c != conversations.end())
                section.conversations.push_back(c->second);
    }
    return sections;
}

std::optional<MailConversation> Store::conversation_for_target(const ConversationTarget& target) const {
    const std::string account = target.account_id.to_string();
    const std::optional<std::string> rfc =
        target.rfc_message_id ? normalize_message_id(*target.rfc_message_id) : std::nullopt;
    const bool has_thread = target.thread_id && !text::trim(*target.thread_id).empty();

    if (target.local_message_id && !text::trim(*target.local_message_id).empty()) {
        if (auto row = message(*target.local_message_id)) {
            if (row->account_id != account || !target_allows_mailbox(*row, target)) return std::nullopt;
            const bool rfc_agrees = !rfc || (row->message_id && normalize_message_id(*row->message_id) == rfc);
            const bool thread_agrees = !has_thread || *target.thread_id == row->thread_id;
            if (rfc_agrees && thread_agrees) return complete_conversation(row->account_id, row->thread_id, target.mailbox);
        }
    }
    if (rfc) {
        std::set<std::string> threads;
        {
            auto conn = pool().acquire();
            auto st = conn->prepare(kTargetColumns + "WHERE account_id = ? AND LOWER(TRIM(message_id)) = ?");
            st.bind_all(account, "<" + *rfc + ">");
            while (st.step()) {
                auto row = from_row<MailSummary>(st);
                if (target_allows_mailbox(row, target) && row.message_id && normalize_message_id(*row.message_id) == rfc)
                    threads.insert(row.thread_id);
            }
        }
        if (threads.size() == 1) return complete_conversation(account, *threads.begin(), target.mailbox);
        if (threads.size() > 1) return std::nullopt;
    }
    if (has_thread) {
        bool allowed = false;
        {
            auto conn = pool().acquire();
            auto st = conn->prepare(kTargetColumns + "WHERE account_id = ? AND thread_id = ? ORDER BY received_at, id");
            st.bind_all(account, *target.thread_id);
            while (!allowed && st.step()) allowed = target_allows_mailbox(from_row<MailSummary>(st), target);
        }
        if (allowed) return complete_conversation(account, *target.thread_id, target.mailbox);
    }
    return std::nullopt;
}

std::uint64_t Store::starred_conversation_count(const std::vector<Uuid>& account_ids) const {
    if (account_ids.empty()) return 0;
    auto conn = pool().acquire();
    auto st = conn->prepare_uncached(
        "SELECT COUNT(*) FROM (SELECT account_id, thread_id FROM messages WHERE is_flagged = 1 AND mailbox NOT IN "
        "('Spam', 'Trash') AND mailbox NOT LIKE 'Spam::%' AND mailbox NOT LIKE 'Trash::%' AND account_id IN (" +
        account_placeholders(account_ids.size()) + ") GROUP BY account_id, thread_id)");
    int n = 0;
    for (const auto& id : account_ids) st.bind(++n, id.to_string());
    st.step();
    return static_cast<std::uint64_t>(st.get_int64(0));
}

}  // namespace pelso
