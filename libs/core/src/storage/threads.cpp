#include "pelso/storage/store.hpp"
#include "pelso/storage/threading.hpp"

#include "storage/row_values.hpp"
#include "storage/store_support.hpp"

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
    // Both readings of the rows see one snapshot, so the second pass meets the rows of the first.
    std::optional<db::Transaction> snapshot;
    if (!conn.in_transaction()) snapshot.emplace(conn);
    auto read_rows = [&](auto&& each) {
        auto st = conn.prepare(
            "SELECT id, thread_id, message_id, in_reply_to, reference_ids, subject, from_address, to_addresses, "
            "received_at FROM messages WHERE account_id = ? ORDER BY received_at, id");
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
            if (!each(std::move(r))) return false;
        }
        return true;
    };
    std::vector<std::pair<std::string, std::string>> updates;
    {
        ThreadKeyStream stream;
        if (read_rows([&](ThreadRow r) { return stream.add(r); })) {
            read_rows([&](ThreadRow r) {
                if (auto key = stream.update_for(r)) updates.emplace_back(std::move(r.id), std::move(*key));
                return true;
            });
        } else {
            // Stored times out of order: the whole set is needed to walk every earlier candidate.
            std::vector<ThreadRow> rows;
            read_rows([&](ThreadRow r) {
                rows.push_back(std::move(r));
                return true;
            });
            updates = compute_thread_key_updates(rows);
        }
    }
    if (snapshot) snapshot->commit();
    if (updates.empty()) return;
    db::Transaction tx(conn);
    for (const auto& [id, key] : updates)
        conn.prepare("UPDATE messages SET thread_id = ? WHERE id = ?").bind_all(key, id).run();
    tx.commit();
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
