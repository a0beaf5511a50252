#pragma once

#include "pelso/account/account.hpp"
#include "pelso/storage/mail_summary.hpp"
#include "pelso/storage/store.hpp"

#include <string>
#include <utility>

namespace pelso::mail {

// A stored message and the account it belongs to, found by the message's local id (used only as a key,
// never parsed). Store only: no server contact, no lock, no check that the account is enabled.
// "Message not found" (not_found) without a row; "Account not found" (not_found) when its account is
// gone; the UUID parser's text (invalid_input) for a row whose account id is not a UUID.
std::pair<MailSummary, Account> remote_message_locator(const Store& store, const std::string& message_id);

}  // namespace pelso::mail
