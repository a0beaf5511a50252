/*
 * Settles one outgoing message with the server, then drops its local record. It logs in once,
 * keeps a `reopen` closure that logs in again with the same password in case the mailbox listing
 * needs a new session, and finds the Sent mailbox from that listing. The recorded state picks the
 * branch: a copy already in Sent wins, a delivered message is filed in Sent, and anything else is
 * placed in Drafts and never sent again. `mailbox_holds` answers "already there?" by Message-ID,
 * so no branch appends the same message twice. The outgoing record is deleted only after the
 * server side has finished.
 */
#include "pelso/mail/service.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/imap/framing.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/support/log.hpp"

#include "mail/imap/client_internal.hpp"

#include <functional>

namespace pelso::mail {

namespace {

// Whether `mailbox` holds a message with this Message-ID; a mailbox the server will not open holds none.
asio::awaitable<bool> mailbox_holds(imap::ImapClient& client, const std::string& mailbox, const std::string& message_id) {
    // An empty Message-ID cannot be searched for, so it counts as absent and the caller goes on to
    // append.
    if (message_id.empty()) co_return false;
    std::optional<Error> refused;
    try {
        co_await client.command("EXAMINE " + imap::quote_imap(mailbox));
    } catch (const Error& e) {
        // Only errors that `is_command_refusal` accepts mean "this mailbox cannot be opened"; any
        // other failure leaves the function.
        if (!imap::is_command_refusal(e)) throw;
        refused = e;
    }
    if (refused) co_return false;
    const std::vector<std::string> lines =
        co_await client.command("UID SEARCH HEADER Message-ID " + imap::quote_imap("<" + message_id + ">"));
    co_return !imap::parse_search_uids(lines).empty();
}

}  // namespace

asio::awaitable<OutgoingSettlement> MailService::settle_outgoing_message(Account account, OutgoingMessage message) const {
    std::string password = co_await secret(account);
    imap::ImapClient client = co_await imap::ImapClient::connect(account, imap_options_);
    co_await client.authenticate(account, password);
    // `account` and `password` are captured by reference, which holds because the closure is used
    // only while this coroutine is running.
    std::function<asio::awaitable<imap::ImapClient>()> reopen =
        [this, &account, &password]() -> asio::awaitable<imap::ImapClient> {
        imap::ImapClient fresh = co_await imap::ImapClient::connect(account, imap_options_);
        co_await fresh.authenticate(account, password);
        co_return fresh;
    };
    std::vector<std::string> listing = co_await imap::list_all_mailboxes_or_reopen(client, reopen);
    const std::string sent = imap::sent_mailbox(account, listing);

    OutgoingSettlement outcome = OutgoingSettlement::unsent_in_drafts;
    // A copy in Sent settles it whatever the record says: the APPEND may have landed just before the end.
    const bool may_have_left = message.state != kOutgoingPending;
    bool in_sent = false;
    // When the SMTP side saves its own Sent copy, Sent is not searched, so `in_sent` stays false
    // and the branch below decides.
    if (may_have_left && !imap::smtp_saves_sent_copy(account))
        in_sent = co_await mailbox_holds(client, sent, message.message_id);
    if (in_sent) {
        outcome = OutgoingSettlement::already_in_sent;
    } else if (message.state == kOutgoingDelivered) {
        if (imap::smtp_saves_sent_copy(account)) {
            outcome = OutgoingSettlement::already_in_sent;
        } else {
            // If the APPEND does not finish within `kSentCopyAppendTimeout`, the timeout error is
            // thrown before the record is deleted, so the message stays pending for a later
            // attempt.
            if (!co_await async::with_timeout(imap::append_inner(client, sent, std::move(message.raw)),
                                              kSentCopyAppendTimeout))
                throw Error("IMAP APPEND timed out", ErrorKind::timeout);
            outcome = OutgoingSettlement::filed_in_sent;
        }
    } else {
        // Not known to be delivered: never sent again. The person finds it in Drafts and decides.
        const std::string drafts = imap::remote_mailbox(account, "Drafts");
        // Drafts is searched for pending messages too, so a draft already on the server is not
        // appended a second time.
        const bool in_drafts = co_await mailbox_holds(client, drafts, message.message_id);
        if (!in_drafts) {
            if (!co_await async::with_timeout(imap::append_draft_inner(client, drafts, std::move(message.raw)),
                                              kSentCopyAppendTimeout))
                throw Error("IMAP APPEND timed out", ErrorKind::timeout);
        }
        // A message that was never attempted is `unsent_in_drafts`; one that may have gone out is
        // `kept_in_drafts`.
        outcome = may_have_left ? OutgoingSettlement::kept_in_drafts : OutgoingSettlement::unsent_in_drafts;
    }
    co_await logout_ignoring_outcome(client);
    // The store and id are copied into locals so the blocking lambda's references do not depend on
    // `message`, whose `raw` may already have been moved out.
    const Store store = store_;
    const std::string id = message.id;
    auto forget = [&store, &id] { store.delete_outgoing_message(id); };
    // This runs only when every server step above succeeded; any throw earlier keeps the record.
    co_await async::run_blocking(forget);
    co_return outcome;
}

}  // namespace pelso::mail
