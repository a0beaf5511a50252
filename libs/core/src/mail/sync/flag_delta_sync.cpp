// The quick path of a mailbox that only changed flags since its last complete synchronisation: the
// CHANGEDSINCE delta, a second SELECT to prove nothing else moved, and one store transaction.

#include "mail/sync/sync_run.hpp"

#include "pelso/mail/imap/framing.hpp"
#include "pelso/mail/imap/paging.hpp"

namespace pelso::mail::sync_detail {

asio::awaitable<QuickPathOutcome> run_quick_path(SyncSession& session, Store store, imap::MailboxPlan plan,
                                                 imap::MailboxIdentity first, std::uint64_t modseq,
                                                 std::string select, std::unordered_set<std::uint32_t> parked) {
    std::vector<MailboxFlagChange> delta;
    for (auto range : imap::mailbox_snapshot_page_ranges(first.exists)) {
        std::vector<imap::MailboxSnapshotItem> items;
        bool refused = false;
        try {
            items = co_await imap::fetch_mailbox_snapshot_range(session.client, range, modseq);
        } catch (const Error& e) {
            // A server that will not answer CHANGEDSINCE for this mailbox gets the snapshot path instead.
            if (!imap::is_command_refusal(e)) throw;
            refused = true;
        }
        if (refused) co_return QuickPathOutcome{false, first};
        for (const auto& item : items) {
            if (parked.count(item.uid)) co_return QuickPathOutcome{false, first};
            delta.push_back(MailboxFlagChange{item.uid, item.is_read, item.is_flagged});
        }
    }

    auto second = imap::parse_mailbox_identity(co_await session.client.command(select));
    if (!imap::mailbox_identity_is_stable(first, second)) co_return QuickPathOutcome{false, second};

    const auto account_id = session.account.id;
    co_await on_store([&] {
        store.apply_complete_mailbox_changed_since_flags(account_id, plan.mailbox, plan.remote_name,
                                                         second.uid_validity, delta, second.exists, second.uid_next,
                                                         second.highest_modseq);
    });
    co_return QuickPathOutcome{true, second};
}

}  // namespace pelso::mail::sync_detail
