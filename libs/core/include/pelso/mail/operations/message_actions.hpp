#pragma once

// What a user does to one message through either program: move or delete it, star it or mark it read,
// give it a category, send mail, and take a whole message or its attachments off the server. The
// operations that change the server hold the account's operation lock from before the account is read
// to their end, change the server first and write the store only after the server accepted the change.

#include "pelso/mail/action_sessions.hpp"
#include "pelso/mail/imap/mailboxes.hpp"
#include "pelso/mail/mime/compose.hpp"
#include "pelso/mail/operations/account_locks.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/storage/mail_summary.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::mail {

// Archive, spam, not spam, trash or delete the message at (account, mailbox key, UID) on the server, then
// record the outcome in the store (the row follows the message, or goes). "Account not found", "Account
// is disabled"; a deletion of a message the store does not hold fails with "Message is no longer
// available in this mailbox" before any connection.
asio::awaitable<void> apply_mailbox_action(AccountOperationLocks& locks, MailService service, Uuid account_id,
                                           std::string mailbox, std::uint32_t uid, imap::MailboxAction action);
// The same over the account's session kept in `sessions` (the desktop's: a page of conversations archived
// one call per copy signs in once).
asio::awaitable<void> apply_mailbox_action(AccountOperationLocks& locks, MailService service, ActionSessions& sessions,
                                           Uuid account_id, std::string mailbox, std::uint32_t uid,
                                           imap::MailboxAction action);

// Stars or unstars a stored message: the server's \Flagged, then the row (starring drops the evictable
// cached body, unstarring the starred copy). A starred message is fetched again so that its starred copy
// is written; a failing re-fetch is dropped and the stored row returned. Returns the message. The row is
// read again under the lock, so a message another operation moved meanwhile is not flagged at its old
// place ("Message not found").
asio::awaitable<MailSummary> set_message_starred(AccountOperationLocks& locks, MailService service,
                                                 std::string message_id, bool starred);
// Marks a stored message read or unread, on the server and then in the store.
asio::awaitable<void> set_message_read(AccountOperationLocks& locks, MailService service, std::string message_id,
                                       bool read);

// A message the SMTP server accepted: its final reply and, when the Sent copy failed, the warning to show.
struct SentMessage {
    std::string reply;
    std::optional<std::string> warning;
};
// Sends under the account's lock ("Account not found", "Account is disabled"). A message that was
// delivered but could not be filed in Sent resolves with that text as its warning; a submission whose
// outcome is unknown fails with a text that says not to send it again blindly.
asio::awaitable<SentMessage> send_message(AccountOperationLocks& locks, MailService service,
                                          mime::ComposeMessage message);

// Writes a message's bytes somewhere and returns where; called on the blocking pool.
using SaveRawMessage = std::function<std::string(const std::string& subject, std::string_view raw)>;
// Fetches the message exactly as the server stores it and hands it to `save`, all under the account's
// lock, after checking that the row did not change while the operation waited for the lock ("Message
// changed while it was being exported"). Returns what `save` returned.
asio::awaitable<std::string> export_message(AccountOperationLocks& locks, MailService service,
                                            std::string message_id, SaveRawMessage save);

// The whole stored message from its server, parsed with every attachment's bytes; no lock, no store write.
asio::awaitable<MailSummary> fetch_full_remote_message(MailService service, std::string message_id);
// The attachments a user saves or forwards: those presented as "downloadable" or "both", in order.
std::vector<AttachmentData> downloadable_attachments(std::vector<AttachmentData> attachments);
// The downloadable attachments within the limits of an outgoing message: at most 50 ("This message has
// more than 50 attachments"), each at most 25 MiB and 50 MiB together ("The original attachments exceed
// the forwarding limit").
std::vector<AttachmentData> forwardable_attachments(std::vector<AttachmentData> attachments);

}  // namespace pelso::mail
