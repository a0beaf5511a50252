/*
 * Settles outgoing messages left over from interrupted sends. It reads every outgoing record,
 * optionally keeps only one account's records, and claims each record through the store so that
 * only one process settles it. Each claimed record is handled under the account lock when a lock
 * table is given. If the account is gone the record is deleted, otherwise the service settles it
 * and the outcome is logged. A failure releases the claim and is collected per record, so one bad
 * record does not stop the rest. describe_settled_outgoing turns an outcome into a user-facing
 * sentence.
 */
#include "pelso/mail/operations/outgoing_recovery.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/support/log.hpp"

namespace pelso::mail {

asio::awaitable<OutgoingRecovery> recover_outgoing_messages(MailService service, AccountOperationLocks* locks,
                                                            std::optional<Uuid> only) {
    const Store store = service.store();
    auto read_records = [&store] { return store.outgoing_messages(); };
    std::vector<OutgoingMessage> records = co_await async::run_blocking(read_records);
    OutgoingRecovery recovery;
    for (auto& record : records) {
        if (only && !(record.account_id == *only)) continue;
        auto claim = [&store, &record] { return store.claim_outgoing_message(record); };
        const bool claimed = co_await async::run_blocking(claim);
        if (!claimed) continue;  // a live process is still sending it, or another one took it first
        // Scoped to one iteration, so the account lock is released before the next record is
        // claimed.
        std::optional<AccountOperationLocks::Guard> guard;
        if (locks) guard.emplace(co_await locks->acquire(record.account_id));
        // Copied because record is moved into settle_outgoing_message but the id is still needed
        // for deletion, release and the failure list.
        const std::string id = record.id;
        SettledOutgoing settled;
        settled.account_id = record.account_id;
        settled.subject = record.subject;
        std::optional<Error> failure;
        try {
            const Uuid account_id = record.account_id;
            auto read_account = [&store, account_id] { return store.account(account_id); };
            std::optional<Account> account = co_await async::run_blocking(read_account);
            if (!account) {
                // The account was removed: nothing is left to file the message in.
                auto forget = [&store, &id] { store.delete_outgoing_message(id); };
                co_await async::run_blocking(forget);
            } else {
                settled.outcome = co_await service.settle_outgoing_message(std::move(*account), std::move(record));
                spdlog::info("{}", describe_settled_outgoing(settled));
                recovery.settled.push_back(settled);
            }
        } catch (...) {
            failure = current_exception_as_error();
        }
        if (failure) {
            // Releasing the claim leaves the record available for a later recovery pass.
            store.release_outgoing_message(id);
            spdlog::warn("could not settle an interrupted send account_id={} error={}", settled.account_id.to_string(),
                         failure->full_message());
            recovery.failed.emplace_back(id, std::move(*failure));
        }
    }
    co_return recovery;
}

std::string describe_settled_outgoing(const SettledOutgoing& settled) {
    const std::string name = "\"" + settled.subject + "\"";
    switch (settled.outcome) {
        case OutgoingSettlement::filed_in_sent:
            return "The message " + name + ", delivered before Pelso stopped, is now filed in Sent";
        case OutgoingSettlement::already_in_sent:
            return "The message " + name + ", delivered before Pelso stopped, was already filed in Sent";
        case OutgoingSettlement::kept_in_drafts:
            return "The message " + name +
                   " was being sent when Pelso stopped and may not have been delivered; it was not sent again "
                   "and is kept in Drafts: check with the recipients before sending it again";
        case OutgoingSettlement::unsent_in_drafts:
            return "The message " + name + " was not sent before Pelso stopped; it is kept in Drafts";
    }
    // Reached only for a value outside the enumerated outcomes, and gives an empty string.
    return {};
}

}  // namespace pelso::mail
