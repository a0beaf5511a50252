#pragma once

// Helpers shared by the store's mail operations.

#include "pelso/storage/db.hpp"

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

// The thread rebuild on a connection the caller holds outside any transaction.
void rebuild_threads_on(db::Connection& conn, std::string_view account_id);

// "?, ?, ?" style placeholder lists for statements built from fixed fragments.
std::string placeholders(std::size_t count, std::string_view separator);

}  // namespace pelso::storage_detail
