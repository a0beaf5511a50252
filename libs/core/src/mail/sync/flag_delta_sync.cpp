// The quick path of a mailbox that only changed flags since its last complete synchronisation: the
// CHANGEDSINCE delta and a second SELECT to prove nothing else moved; the caller stores the delta.

#include "mail/sync/sync_run.hpp"

#include "pelso/mail/imap/framing.hpp"
#include "pelso/mail/imap/paging.hpp"

namespace pelso::mail::sync_detail {

asio::awaitable<QuickPathOutcome> run_quick_path(SyncSession& session, imap::MailboxPlan plan,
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
        if (refused) co_return QuickPathOutcome{false, first, std::nullopt};
        for (const auto& item : items) {
            if (parked.count(item.uid)) co_return QuickPathOutcome{false, first, std::nullopt};
            delta.push_back(MailboxFlagChange{item.uid, item.is_read, item.is_flagged});
        }
    }

    auto second = imap::parse_mailbox_identity(co_await session.client.command(select));
    if (!imap::mailbox_identity_is_stable(first, second)) co_return QuickPathOutcome{false, second, std::nullopt};

    co_return QuickPathOutcome{true, second,
                               CompleteMailboxFlagDelta{plan.mailbox, plan.remote_name, second.uid_validity,
                                                        std::move(delta), second.exists, second.uid_next,
                                                        second.highest_modseq}};
}

}  // namespace pelso::mail::sync_detail
