/*
 * Holds helpers the store's mail operations share: rolling back and failing a transaction, reading
 * an account's stored JSON, checking that an account is live, and building SQL text.
 * require_live_account combines exists and fail_after_rollback, so a missing or removed account
 * ends the transaction before any caller writes.
 */
#include "storage/store_support.hpp"

#include "pelso/storage/mail_summary.hpp"

namespace pelso::storage_detail {

void fail_after_rollback(db::Transaction& tx, std::string message, ErrorKind kind) {
    tx.rollback();
    throw Error(std::move(message), kind);
}

std::optional<std::string> stored_account_data(db::Connection& conn, std::string_view account_id) {
    auto st = conn.prepare("SELECT data FROM accounts WHERE id = ?");
    st.bind_all(account_id);
    // No row means no such account, so the caller gets none, not an error.
    if (!st.step()) return std::nullopt;
    return st.get<std::string>(0);
}

void require_live_account(db::Transaction& tx, const std::string& account_id) {
    auto& conn = tx.connection();
    // Tombstones are checked first, so an account that is both tombstoned and still listed reports
    // "account was removed".
    if (exists(conn, "SELECT EXISTS(SELECT 1 FROM deleted_account_tombstones WHERE account_id = ?)", account_id))
        fail_after_rollback(tx, "account was removed", ErrorKind::not_found);
    if (!exists(conn, "SELECT EXISTS(SELECT 1 FROM accounts WHERE id = ?)", account_id))
        fail_after_rollback(tx, "account does not exist", ErrorKind::not_found);
}

std::string summary_columns_with_stored_bodies(bool with_html) {
    std::string columns(kMailSummaryColumns);
    auto swap = [&columns](std::string_view name, std::string_view expression) {
        const std::string needle = ", " + std::string(name) + ",";
        auto at = columns.find(needle);
        // ", body_text," becomes ", <expression> AS body_text,", which keeps the column name
        // readers expect.
        columns.replace(at, needle.size(), ", " + std::string(expression) + " AS " + std::string(name) + ",");
    };
    swap("body_text", kStoredBodyTextExpression);
    if (with_html) swap("body_html", kStoredBodyHtmlExpression);
    return columns;
}

std::string placeholders(std::size_t count, std::string_view separator) {
    std::string out;
    // A count of 3 with ", " gives "?, ?, ?"; a count of 0 gives an empty string.
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += separator;
        out += '?';
    }
    return out;
}

}  // namespace pelso::storage_detail
