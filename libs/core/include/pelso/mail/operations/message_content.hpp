#pragma once

// A stored message's readable content: served from its starred copy or the body cache, otherwise fetched
// from its server by exactly one caller at a time. That caller holds the message's body-fetch claim (a row
// of message_content_fetches); every other caller re-reads the local copies every 50 ms until the holder
// has stored the body. The holder writes only while its claim row is still its own.

#include "pelso/async/semaphore.hpp"
#include "pelso/mail/operations/account_locks.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/storage/attachment.hpp"
#include "pelso/storage/body_cache.hpp"
#include "pelso/storage/fetch_claim.hpp"
#include "pelso/storage/mail_summary.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/json.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelso::mail {

// What the reader shows: the bodies, the unsubscribe kind and the attachments offered as files
// ("downloadable" or "both"), metadata only.
struct MessageContent {
    std::string body_text;
    std::optional<std::string> body_html;
    std::optional<std::string> unsubscribe_kind;
    std::vector<Attachment> attachments;
};
// {"body_text", "body_html", "unsubscribe_kind", "attachments"}, in this order.
json::Json to_json(const MessageContent& content);

// Why a message cannot be shown, as the user interface explains it.
enum class MessageContentErrorKind { resource_limit, malformed, undecodable, unsupported, transient };
// "resource_limit", "malformed", "undecodable", "unsupported", "transient".
std::string_view to_string(MessageContentErrorKind kind);
// The kind of a failure text of load_message_content, by the phrases lower layers put in their messages
// (ASCII case ignored); anything unrecognised, and the empty text, is transient.
MessageContentErrorKind message_content_error_kind(std::string_view failure);

// The content of a freshly fetched row: its texts, and its attachments offered as files, in fetched order.
MessageContent fetched_message_content(const MailSummary& fetched);

// Content made only of an empty text, no HTML and an inline unnamed text part ("attachment", text/html or
// text/plain exactly): a body that was filed as an attachment. It is never shown; the holder fetches again.
bool looks_like_misclassified_text_body(const MessageContent& content);

// The local copies, starred copy first (also for a message no longer flagged), then a complete body-cache
// entry of an unflagged message (a hit refreshes its recency). Blocking.
std::optional<MessageContent> cached_message_content(const Store& store, std::string_view message_id);

// One attempt at the body-fetch claim: the held claim, or that a live claim of another owner exists
// while the message does, or that the message does not exist. Blocking.
struct FetchClaimHeldElsewhere {};
struct FetchClaimMessageMissing {};
using MessageContentFetchOutcome =
    std::variant<MessageContentFetchClaim, FetchClaimHeldElsewhere, FetchClaimMessageMissing>;
MessageContentFetchOutcome acquire_message_content_fetch_outcome(const Store& store, std::string_view message_id);

// Stores a body fetched under `claim` (see Store::store_fetched_message_content): the attachment flag, then
// the starred copy of a message flagged on the server, else the body cache, else the starred copy; the row
// becomes "complete" with it. Nothing is written once the claim row is no longer the claim's own. Blocking.
FetchedContentStorage persist_fetched_message_content(const Store& store, const MessageContentFetchClaim& claim,
                                                      const MailSummary& fetched, const MessageContent& content);

// The display form of a stored message, fetched again from its server on a session of its own (no account
// lock, no enabled check, nothing written): "Message not found", "Account not found", or the fetch's error.
asio::awaitable<MailSummary> fetch_remote_message(Store store, MailService service, std::string message_id);

// Fetches a message whose cached body is misfiled again, under the account's operation lock and only while
// the row still belongs to the same account ("Message changed while it was being repaired"), and stores it
// under `claim`. Returns the fetched row.
asio::awaitable<MailSummary> refetch_and_persist_message(Store store, MailService service,
                                                         AccountOperationLocks& locks,
                                                         const MessageContentFetchClaim& claim,
                                                         std::string message_id);

// How long a caller waits for another holder: it re-reads every `poll` and gives up ("Timed out waiting for
// message content") once its sleeps add up to `limit` (the time of the reads is not counted).
struct ContentWaitPolicy {
    std::chrono::milliseconds poll{50};
    std::chrono::milliseconds limit{60'000};
};

// The content of one stored message: the local copies, else the claim holder's fetch, waiting for another
// holder when there is one. Fails with "Message not found", "Timed out waiting for message content", or the
// holder's fetch or store error.
asio::awaitable<MessageContent> load_message_content(Store store, MailService service, AccountOperationLocks& locks,
                                                     std::string message_id, ContentWaitPolicy wait = {});

// The stored row with the content merged in: bodies, unsubscribe kind, attachments (without bytes),
// has_attachments from that list, and "complete". Nothing is written. "Message not found" without a row.
MailSummary hydrated_row(MailSummary row, const MessageContent& content);
asio::awaitable<MailSummary> hydrate_message(Store store, MailService service, AccountOperationLocks& locks,
                                             std::string message_id);

// The rows of several messages, loaded four at a time under the shared operation limiter, in the order of
// the ids; the first failure in that order fails the whole call once every load has ended.
asio::awaitable<std::vector<MailSummary>> hydrate_messages(Store store, MailService service,
                                                           AccountOperationLocks& locks,
                                                           std::shared_ptr<async::Semaphore> limiter,
                                                           std::vector<std::string> message_ids);

}  // namespace pelso::mail
