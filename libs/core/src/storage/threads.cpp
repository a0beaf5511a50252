#include "pelso/storage/store.hpp"
#include "pelso/storage/threading.hpp"

#include "storage/row_values.hpp"
#include "storage/store_support.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pelso {

namespace storage_detail {

void rebuild_threads_on(db::Connection& conn, std::string_view account_id) {
#if defined(__GLIBC__)
    // A sync's downloads leave freed pages in the allocator's arenas; handing them back first keeps them
    // from adding to the rebuild's own memory.
    malloc_trim(0);
#endif
    // The rows are read, and the changed keys written, in one transaction: the rows are named by rowid, and
    // no other writer can change them in between. Inside a caller's transaction, that one holds the lock.
    std::optional<db::Transaction> tx;
    if (!conn.in_transaction()) tx.emplace(conn, db::Transaction::Kind::Immediate);
    // When no other account has mail, the account is not an index constraint (the unary plus): the rows
    // are walked in the order of the date index, with no sort of every row's columns. Beside other
    // accounts' mail, that walk would pass their rows too, and the account's own index is read instead.
    const bool alone = !exists(conn,
                               "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id < ?1) OR "
                               "EXISTS(SELECT 1 FROM messages WHERE account_id > ?1)",
                               account_id);
    auto read_rows = [&](auto&& each) {
        auto st = conn.prepare(std::string("SELECT rowid, id, thread_id, message_id, in_reply_to, reference_ids, subject, "
                                           "from_address, to_addresses, received_at FROM messages WHERE ") +
                               (alone ? "+" : "") + "account_id = ? ORDER BY received_at, id");
        st.bind_all(account_id);
        while (st.step()) {
            ThreadRow r;
            r.id = required_text(st, "id");
            r.thread_id = optional_text(st, "thread_id");
            r.message_id = optional_text(st, "message_id");
            r.in_reply_to = optional_text(st, "in_reply_to");
            r.reference_ids = optional_text(st, "reference_ids");
            r.subject = required_text(st, "subject");
            r.from_address = required_text(st, "from_address");
            r.to_addresses = required_text(st, "to_addresses");
            r.received_at = required_time(st, "received_at");
            if (!each(st.get_int64(0), std::move(r))) return false;
        }
        return true;
    };
    bool written = false;
    {
        ThreadKeyStream stream;
        std::vector<std::int64_t> rowids;
        if (read_rows([&](std::int64_t rowid, ThreadRow r) {
                rowids.push_back(rowid);
                return stream.add(r);
            })) {
            // Rowid order: each page of the table is written once.
            auto updates = stream.updates();
            std::sort(updates.begin(), updates.end(),
                      [&](const auto& a, const auto& b) { return rowids[a.first] < rowids[b.first]; });
            for (const auto& [row, key] : updates)
                conn.prepare("UPDATE messages SET thread_id = ? WHERE rowid = ?").bind_all(key, rowids[row]).run();
            written = !updates.empty();
        } else {
            // Stored times out of order: the whole set is needed to walk every earlier candidate.
            std::vector<ThreadRow> rows;
            read_rows([&](std::int64_t, ThreadRow r) {
                rows.push_back(std::move(r));
                return true;
            });
            const auto updates = compute_thread_key_updates(rows);
            for (const auto& [id, key] : updates)
                conn.prepare("UPDATE messages SET thread_id = ? WHERE id = ?").bind_all(key, id).run();
            written = !updates.empty();
        }
    }
    if (!tx) return;
    // Nothing written: the transaction ends without a commit's work.
    if (written)
        tx->commit();
    else
        tx->rollback();
}

}  // namespace storage_detail

void Store::rebuild_threads_for_account(std::string_view account_id) const {
    auto lease = pool().acquire();
    storage_detail::rebuild_threads_on(*lease, account_id);
}

void Store::finish_threading_backfill(const Uuid& account_id) const {
    rebuild_threads_for_account(account_id.to_string());
}

void Store::rebuild_threads_for_messages(const std::vector<MailSummary>& messages) const {
    std::unordered_set<std::string> accounts;
    for (const auto& m : messages) accounts.insert(m.account_id);
    for (const auto& account : accounts) rebuild_threads_for_account(account);
}

}  // namespace pelso
