/*
 * Reads and writes per-mailbox catalogue state and message rows for sync. Each method leases a
 * connection from pool(), runs its SQL, and turns rows into structs through catalog_state_from_row
 * or field reads. Writers that read before writing open an Immediate transaction, so they hold the
 * write lock before their first read. save_synced_messages_through stores a batch, records the
 * mailbox's sync state, rebuilds threads and reports new unread INBOX arrivals.
 * capture_recent_catalogue_expected_flags records read and flagged state that
 * upsert_recent_catalog_messages later compares against, so flags changed locally in between are
 * kept.
 */
#include "pelso/storage/persistence.hpp"
#include "pelso/storage/store.hpp"

#include "storage/row_values.hpp"
#include "storage/store_support.hpp"

#include <limits>
#include <map>
#include <tuple>
#include <unordered_set>

namespace pelso {

using namespace storage_detail;

namespace {

// Shared by both single-mailbox lookups; its column names must match the names
// catalog_state_from_row reads.
constexpr std::string_view kCatalogStateOfMailbox =
    "SELECT account_id, mailbox, remote_name, uid_validity, remote_total, historical_complete, uid_next, "
    "highest_modseq FROM mailbox_catalog_state WHERE account_id = ? AND mailbox = ?";

// Maps the current row; uid_next and highest_modseq are optional because
// save_mailbox_catalog_state stores NULL for them on insert and after a UIDVALIDITY change.
MailboxCatalogState catalog_state_from_row(const db::Statement& st) {
    MailboxCatalogState s;
    s.account_id = required_text(st, "account_id");
    s.mailbox = required_text(st, "mailbox");
    s.remote_name = required_text(st, "remote_name");
    s.uid_validity = required_int64(st, "uid_validity");
    s.remote_total = required_int64(st, "remote_total");
    s.historical_complete = required_bool(st, "historical_complete");
    s.uid_next = optional_int64(st, "uid_next");
    s.highest_modseq = optional_text(st, "highest_modseq");
    return s;
}

}  // namespace

// Reads only the first matching row and returns nullopt when there is none; the upserts below key
// on (account_id, mailbox).
std::optional<MailboxCatalogState> Store::mailbox_catalog_state(const Uuid& account_id,
                                                                std::string_view mailbox) const {
    auto lease = pool().acquire();
    auto st = lease->prepare(kCatalogStateOfMailbox);
    st.bind_all(account_id.to_string(), mailbox);
    if (!st.step()) return std::nullopt;
    return catalog_state_from_row(st);
}

Store::AccountCatalogStates Store::account_with_catalog_states(const Uuid& account_id,
                                                               const std::vector<std::string>& mailboxes) const {
    const std::string id = account_id.to_string();
    std::optional<std::string> account_data;
    AccountCatalogStates out;
    {
        auto lease = pool().acquire();
        account_data = stored_account_data(*lease, id);
        for (const auto& mailbox : mailboxes) {
            auto st = lease->prepare(kCatalogStateOfMailbox);
            st.bind_all(id, mailbox);
            out.mailboxes.push_back(st.step() ? std::optional(catalog_state_from_row(st)) : std::nullopt);
        }
    }
    // Runs after the lease's block has closed, so the connection is back in the pool before
    // deserializing; out.account stays unset when no account data was stored.
    if (account_data) out.account = deserialize_account(*account_data);
    return out;
}

// LOWER on both sides matches remote names without regard to case, so "inbox" finds a row stored
// as "INBOX". INBOX, Archive and Spam come first in that order, then the rest by mailbox name.
std::vector<MailboxCatalogState> Store::mailbox_catalog_states_for_remote(const Uuid& account_id,
                                                                          std::string_view remote_name) const {
    auto lease = pool().acquire();
    auto st = lease->prepare(
        "SELECT account_id, mailbox, remote_name, uid_validity, remote_total, historical_complete, uid_next, "
        "highest_modseq FROM mailbox_catalog_state WHERE account_id = ? AND LOWER(remote_name) = LOWER(?) ORDER BY "
        "CASE mailbox WHEN 'INBOX' THEN 0 WHEN 'Archive' THEN 1 WHEN 'Spam' THEN 2 ELSE 3 END, mailbox");
    st.bind_all(account_id.to_string(), remote_name);
    std::vector<MailboxCatalogState> out;
    while (st.step()) out.push_back(catalog_state_from_row(st));
    return out;
}

// A stored uid below 0 or above the 32-bit maximum is left out of the set rather than narrowed.
std::set<std::uint32_t> Store::mailbox_uids(const Uuid& account_id, std::string_view mailbox) const {
    auto lease = pool().acquire();
    auto st = lease->prepare("SELECT uid FROM messages WHERE account_id = ? AND mailbox = ?");
    st.bind_all(account_id.to_string(), mailbox);
    std::set<std::uint32_t> out;
    while (st.step()) {
        auto uid = required_int64(st, "uid");
        if (uid >= 0 && uid <= std::numeric_limits<std::uint32_t>::max()) out.insert(static_cast<std::uint32_t>(uid));
    }
    return out;
}

// Any action tombstone rules out an in-place rebuild, and an empty mailbox always allows one.
// Otherwise, for example, with rows present, a snapshot generation recorded for UIDVALIDITY 7 and
// no snapshot messages, a server reporting 7 gives true and one reporting 8 gives false.
bool Store::mailbox_rebuilds_in_place(const Uuid& account_id, std::string_view mailbox,
                                      std::uint32_t uid_validity) const {
    auto lease = pool().acquire();
    const std::string account = account_id.to_string();
    if (exists(*lease, "SELECT EXISTS(SELECT 1 FROM mailbox_action_tombstones WHERE account_id = ? AND mailbox = ?)",
               account, mailbox))
        return false;
    if (!exists(*lease, "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id = ? AND mailbox = ?)", account,
                mailbox))
        return true;
    // Rows without a finished sync: an interrupted in-place rebuild left them, and continues them while the
    // server's mailbox keeps its UIDVALIDITY; a staging rebuild's rows wait in its snapshot instead.
    return exists(*lease,
                  "SELECT EXISTS(SELECT 1 FROM mailbox_snapshot_generations WHERE account_id = ? AND mailbox = ? "
                  "AND uid_validity = ?)",
                  account, mailbox, static_cast<std::int64_t>(uid_validity)) &&
           !exists(*lease, "SELECT EXISTS(SELECT 1 FROM mailbox_snapshot_messages WHERE account_id = ? AND mailbox = ?)",
                   account, mailbox);
}

// Overwrite lets the server's flags replace the stored ones for every message written.
void Store::upsert_catalog_messages(const std::vector<MailSummary>& messages) const {
    auto lease = pool().acquire();
    // The tombstone test reads before the upsert writes: taking the write lock first keeps another
    // process's commit from landing in between.
    db::Transaction tx(*lease, db::Transaction::Kind::Immediate);
    persist_messages_with_flag_policy(tx, messages, MessageFlagPolicy::Overwrite());
    tx.commit();
}

// Every message must belong to the requested account and mailbox; one mismatch throws
// invalid_input before any connection is leased or any row is written.
std::vector<MailSummary> Store::save_synced_messages_through(const Uuid& account_id, std::string_view mailbox,
                                                             const std::vector<MailSummary>& messages,
                                                             std::optional<std::uint32_t> highest_uid) const {
    const std::string account = account_id.to_string();
    for (const auto& m : messages)
        if (m.account_id != account || m.mailbox != mailbox)
            throw Error("sync batch message does not match the requested account or mailbox", ErrorKind::invalid_input);

    auto lease = pool().acquire();
    std::vector<std::size_t> arrivals;
    // Whether the mailbox had been synced before; on its first sync no arrivals are reported.
    bool state_existed = false;
    {
        db::Transaction tx(*lease, db::Transaction::Kind::Immediate);
        require_live_account(tx, account);
        state_existed = exists(*lease, "SELECT EXISTS(SELECT 1 FROM mailbox_sync_state WHERE account_id = ? AND "
                                       "mailbox = ?)",
                               account, mailbox);
        // UIDs stored before this batch, so a message counts as an arrival only when it is new to
        // the mailbox.
        std::unordered_set<std::int64_t> stored_before;
        {
            auto st = lease->prepare("SELECT uid FROM messages WHERE account_id = ? AND mailbox = ?");
            st.bind_all(account, mailbox);
            while (st.step()) stored_before.insert(required_int64(st, "uid"));
        }
        // written holds one entry per message, in the same order, telling whether that message was
        // stored.
        const auto written = persist_messages_with_flag_policy(tx, messages, MessageFlagPolicy::Overwrite());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const auto& m = messages[i];
            // A record skipped for its action tombstone was not stored, so it is no arrival either.
            if (written[i] && !m.is_read && !stored_before.count(m.uid)) arrivals.push_back(i);
        }
        // highest_uid never goes down and NULL counts as 0: stored 120 with a batch through 100
        // keeps 120, and nullopt keeps 120 too. initialized_at is refreshed on every call.
        lease->prepare(
                 "INSERT INTO mailbox_sync_state(account_id, mailbox, initialized_at, highest_uid) VALUES (?, ?, ?, ?) "
                 "ON CONFLICT(account_id, mailbox) DO UPDATE SET initialized_at=excluded.initialized_at, "
                 "highest_uid=MAX(COALESCE(mailbox_sync_state.highest_uid, 0), COALESCE(excluded.highest_uid, 0))")
            .bind_all(account, mailbox, format_store_time(now_utc()), highest_uid)
            .run();
        tx.commit();
    }
    // Thread rebuilding runs on the same connection after the commit, outside the sync
    // transaction.
    rebuild_threads_on(*lease, account);

    std::vector<MailSummary> out;
    // Only INBOX reports arrivals; a first sync of INBOX returns an empty list even when it stored
    // unread mail.
    if (state_existed && mailbox == "INBOX")
        for (auto i : arrivals) out.push_back(messages[i]);
    return out;
}

// The IN list has one placeholder per uid, so the statement text differs with the count and is
// prepared without the cache.
std::vector<ExpectedMessageFlags> Store::capture_recent_catalogue_expected_flags(
    const Uuid& account_id, std::string_view mailbox, const std::vector<std::uint32_t>& uids) const {
    auto lease = pool().acquire();
    auto st = lease->prepare_uncached(
        "SELECT account_id, mailbox, uid, is_read, is_flagged FROM messages WHERE account_id = ? AND mailbox = ? AND "
        "uid IN (" +
        placeholders(uids.size(), ", ") + ")");
    st.bind_all(account_id.to_string(), mailbox);
    // Parameters 1 and 2 hold the account and mailbox, so uids[0] binds to parameter 3, uids[1] to
    // 4, and so on.
    for (std::size_t i = 0; i < uids.size(); ++i) st.bind(static_cast<int>(i + 3), uids[i]);
    std::vector<ExpectedMessageFlags> out;
    while (st.step()) {
        ExpectedMessageFlags f;
        f.account_id = required_text(st, "account_id");
        f.mailbox = required_text(st, "mailbox");
        f.uid = required_int64(st, "uid");
        f.is_read = required_bool(st, "is_read");
        f.is_flagged = required_bool(st, "is_flagged");
        out.push_back(std::move(f));
    }
    return out;
}

void Store::upsert_recent_catalog_messages(const std::vector<MailSummary>& messages,
                                           const std::vector<ExpectedMessageFlags>& captured) const {
    // Keys are views into captured, which outlives the map. For duplicate captures of one message,
    // the last one wins.
    std::map<std::tuple<std::string_view, std::string_view, std::int64_t>, std::pair<bool, bool>> expected;
    for (const auto& f : captured) expected[{f.account_id, f.mailbox, f.uid}] = {f.is_read, f.is_flagged};
    auto lease = pool().acquire();
    db::Transaction tx(*lease, db::Transaction::Kind::Immediate);
    for (const auto& m : messages) {
        auto it = expected.find({m.account_id, m.mailbox, m.uid});
        // A message with no captured flags keeps its stored flags; one with captured flags takes
        // the server's flags only if the stored ones still equal what was captured.
        auto policy = it == expected.end()
                          ? MessageFlagPolicy::KeepStored()
                          : MessageFlagPolicy::OverwriteIfUnchanged(it->second.first, it->second.second);
        persist_message_with_flag_policy(tx, m, policy);
    }
    tx.commit();
}

// Upserts one row per account and mailbox; remote_name, remote_total and historical_complete are
// replaced and updated_at is set to the current time on every call.
void Store::save_mailbox_catalog_state(const Uuid& account_id, std::string_view mailbox, std::string_view remote_name,
                                       std::uint32_t uid_validity, std::int64_t remote_total,
                                       bool historical_complete) const {
    auto lease = pool().acquire();
    // UIDNEXT and HIGHESTMODSEQ describe one UID space: under a new UIDVALIDITY they are unknown, or a
    // later flag delta would start from the old space's modification sequence.
    lease->prepare(
             "INSERT INTO mailbox_catalog_state(account_id, mailbox, remote_name, uid_validity, remote_total, "
             "historical_complete, uid_next, highest_modseq, updated_at) VALUES (?, ?, ?, ?, ?, ?, NULL, NULL, ?) "
             "ON CONFLICT(account_id, mailbox) DO UPDATE SET remote_name=excluded.remote_name, "
             "uid_validity=excluded.uid_validity, remote_total=excluded.remote_total, "
             "historical_complete=excluded.historical_complete, "
             "uid_next=CASE WHEN mailbox_catalog_state.uid_validity = excluded.uid_validity "
             "THEN mailbox_catalog_state.uid_next ELSE NULL END, "
             "highest_modseq=CASE WHEN mailbox_catalog_state.uid_validity = excluded.uid_validity "
             "THEN mailbox_catalog_state.highest_modseq ELSE NULL END, "
             "updated_at=excluded.updated_at")
        .bind_all(account_id.to_string(), mailbox, remote_name, uid_validity, remote_total, historical_complete,
                  format_store_time(now_utc()))
        .run();
}

}  // namespace pelso
