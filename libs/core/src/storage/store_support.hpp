#pragma once

// Helpers shared by the store's mail operations.

#include "pelso/storage/db.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pelso::storage_detail {

// Rolls the transaction back, then fails with `message`; a failing rollback is reported instead.
[[noreturn]] void fail_after_rollback(db::Transaction& tx, std::string message, ErrorKind kind);

// Runs a "SELECT EXISTS(...)" statement with the given arguments.
template <class... A>
bool exists(db::Connection& conn, std::string_view sql, const A&... args) {
    auto st = conn.prepare(sql);
    st.bind_all(args...);
    return st.step() && st.get_int64(0) != 0;
}

// Fails with "account was removed" (tested first) or "account does not exist", rolling back first.
void require_live_account(db::Transaction& tx, const std::string& account_id);

// The stored JSON of the account `account_id`, or none, read on a connection the caller holds.
std::optional<std::string> stored_account_data(db::Connection& conn, std::string_view account_id);

// The thread rebuild on a connection the caller holds outside any transaction.
void rebuild_threads_on(db::Connection& conn, std::string_view account_id);

// The body text a hydrated message has: its starred copy's, else its complete body-cache entry's, else the
// row's own column (bodies never stay in `messages`). For statements that read FROM messages.
inline constexpr std::string_view kStoredBodyTextExpression =
    "COALESCE((SELECT s.body_text FROM starred_message_bodies s WHERE s.message_id = messages.id AND "
    "s.attachment_presentation_version = 3), (SELECT c.body_text FROM message_content_cache c WHERE "
    "c.message_id = messages.id AND c.content_state = 'complete'), messages.body_text)";
inline constexpr std::string_view kStoredBodyHtmlExpression =
    "CASE WHEN EXISTS (SELECT 1 FROM starred_message_bodies s WHERE s.message_id = messages.id AND "
    "s.attachment_presentation_version = 3) THEN (SELECT s.body_html FROM starred_message_bodies s WHERE "
    "s.message_id = messages.id AND s.attachment_presentation_version = 3) WHEN EXISTS (SELECT 1 FROM "
    "message_content_cache c WHERE c.message_id = messages.id AND c.content_state = 'complete') THEN (SELECT "
    "c.body_html FROM message_content_cache c WHERE c.message_id = messages.id) ELSE messages.body_html END";

// The summary columns with body_text (and body_html) taken from the stored copies above.
std::string summary_columns_with_stored_bodies(bool with_html);

// "?, ?, ?" style placeholder lists for statements built from fixed fragments.
std::string placeholders(std::size_t count, std::string_view separator);

}  // namespace pelso::storage_detail
