#pragma once

// The operations that reach past the store to act on a sender's mail: unsubscribing from a list (a
// one-click request, a web page, or an e-mail) and moving every received message of one sender to Trash;
// and the merge of remote search results from several accounts.

#include "pelso/mail/mime/compose.hpp"
#include "pelso/mail/mime/mailto.hpp"
#include "pelso/mail/operations/account_locks.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/storage/mail_summary.hpp"
#include "pelso/storage/search.hpp"
#include "pelso/support/json.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelso::mail {

// Whose mail a sender clean-up would move: the account, and the sender's address and display name.
struct SenderCleanupTarget {
    Uuid account_id;
    std::optional<std::string> sender_name;
    std::string sender_address;
};
// {"accountId", "senderName", "senderAddress"}.
json::Json to_json(const SenderCleanupTarget& target);

// The target of a stored message's sender: none when its From address does not read as one address. The
// name loses its control characters and is cut to 256 characters, then trimmed; blank means none.
std::optional<SenderCleanupTarget> sender_cleanup_target(const MailSummary& row, const Uuid& account_id);

// The unsubscribe e-mail of a mailto method: to the one recipient, with its subject and body as text.
mime::ComposeMessage unsubscribe_email(const Uuid& account_id, const mime::MailtoAction& action);

struct UnsubscribeResult {
    enum class Kind { Completed, OpenedWeb };
    Kind kind = Kind::Completed;
    std::optional<SenderCleanupTarget> cleanup_target;
};
// {"kind": "completed" | "opened_web", "cleanupTarget"}.
json::Json to_json(const UnsubscribeResult& result);

// Hands a web page to the user's browser; called on the blocking pool.
using OpenWebPage = std::function<void(const std::string& url)>;
// Fetches a stored message's display form from its server (the row found by its local id).
using FetchStoredMessage = std::function<asio::awaitable<MailSummary>(std::string message_id)>;

// Carries out a stored message's unsubscribe method under its account's lock: the one-click request is
// posted, a web page opened with `open`, an e-mail sent from the account. When the stored row cannot be
// acted on (and is not a one-click method, which is never repeated), the message is fetched with `fetch`
// once and the fresh copy used instead; nothing is written to the store.
asio::awaitable<UnsubscribeResult> unsubscribe_message(AccountOperationLocks& locks, MailService service,
                                                       std::string message_id, OpenWebPage open,
                                                       FetchStoredMessage fetch);

struct SenderCleanupCounts {
    std::uint64_t matched = 0;
    std::uint64_t moved = 0;
    std::uint64_t failed = 0;
};
// {"matched", "moved", "failed"}.
json::Json to_json(const SenderCleanupCounts& counts);

// Moves every received message whose From address is exactly `sender_address` (normalised; "sender
// address is invalid" otherwise) to the account's Trash under the account's lock, in one session: the
// discovery fails as a whole, the moves one by one.
asio::awaitable<SenderCleanupCounts> trash_messages_from_sender(AccountOperationLocks& locks, MailService service,
                                                               Uuid account_id, std::string sender_address);

// The number of rows a remote search asks each account for and returns: the query's limit up to 500, 100
// when it has none (0 stays 0).
std::size_t remote_search_limit(const std::optional<std::uint32_t>& limit);
// The accounts' server hits (in the query's account order) as one list: without Trash and Spam unless
// the query names a mailbox, within the read and flag filters, newest first (ties keep their order), at
// most `limit` rows.
std::vector<MailSummary> merge_remote_search_results(std::vector<std::vector<MailSummary>> per_account,
                                                     const SearchQuery& query, std::size_t limit);

}  // namespace pelso::mail
