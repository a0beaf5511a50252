/*
 * Resolves a stored message id to its row and owning account for a server fetch, throwing
 * not_found for a missing row or account and invalid_input for an unparsable account id.
 */
#include "pelso/mail/operations/message_locator.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/uuid.hpp"

namespace pelso::mail {

std::pair<MailSummary, Account> remote_message_locator(const Store& store, const std::string& message_id) {
    auto rows = store.messages_by_ids({message_id});
    if (rows.empty()) throw Error("Message not found", ErrorKind::not_found);
    // Only the first returned row is used.
    MailSummary row = std::move(rows.front());
    auto account_id = Uuid::parse(row.account_id);
    if (!account_id) throw Error("invalid account id in stored message: " + row.account_id, ErrorKind::invalid_input);
    auto account = store.account(*account_id);
    if (!account) throw Error("Account not found", ErrorKind::not_found);
    return {std::move(row), std::move(*account)};
}

}  // namespace pelso::mail
