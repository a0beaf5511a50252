#pragma once

// The engine through which both programs perform every remote mail operation. A MailService is a small
// bundle of handles built from the Store; it keeps no connection or state between calls. Each operation
// opens its own IMAP session (secret, connect, sign in), works, and on success logs out, ignoring the
// outcome; on a failure the connection is dropped without LOGOUT.

#include "pelso/account/account.hpp"
#include "pelso/async/runtime.hpp"
#include "pelso/secrets/credentials.hpp"
#include "pelso/mail/dkim.hpp"
#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/imap/mailboxes.hpp"
#include "pelso/mail/mime/compose.hpp"
#include "pelso/mail/imap/sender_cleanup.hpp"
#include "pelso/mail/smtp/client.hpp"
#include "pelso/mail/sync/progress.hpp"
#include "pelso/mail/unsubscribe.hpp"
#include "pelso/storage/catalog_state.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/time.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelso::mail {

class ActionSessions;
struct KeptSession;

// The one deadline of an SMTP submission, from the connection to the final reply.
inline constexpr std::chrono::seconds kSmtpSendTimeout{60};
// The Sent copy's APPEND, counted from its start.
inline constexpr std::chrono::seconds kSentCopyAppendTimeout{60};

// The SMTP server of one send.
struct SmtpEndpoint {
    SmtpEndpoint() = default;
    std::string host;
    tls::TlsOptions tls;
    std::uint16_t port = 465;
    Security security = Security::Tls;
    std::chrono::steady_clock::duration timeout = kSmtpSendTimeout;
    // The name lookup; the system's when empty.
    smtp::HostResolver resolve;
};

// Test seam for SMTP: the trust anchors of a local server and a shorter deadline. The programs never set it.
struct SmtpOptions {
    SmtpOptions() = default;
    tls::TlsOptions tls;
    std::chrono::steady_clock::duration timeout = kSmtpSendTimeout;
    // Called once the send's record has reached each stage ("submitting", "delivered"); a throw stands
    // for the process dying there: the call ends and the record stays as written.
    std::function<void(std::string_view stage)> after_stage;
};

// A message the SMTP server accepted: the text of its final reply and, when the copy could not be filed
// in the Sent mailbox afterwards, that failure ("message was sent, but it could not be saved in the
// account's Sent folder"). The message is delivered either way.
struct SendReceipt {
    std::string reply;
    std::optional<Error> sent_copy_failure;
};

// Where a recorded message ended up when it was settled after its sender had stopped.
enum class OutgoingSettlement {
    filed_in_sent,     // delivered; its copy is now in Sent
    already_in_sent,   // its copy was in Sent already
    kept_in_drafts,    // delivery unknown: filed in Drafts, not sent again
    unsent_in_drafts,  // it never left: filed in Drafts
};

// Sends LOGOUT as an ordinary command and drops whatever comes of it (a BYE, a refusal, a time-out).
asio::awaitable<void> logout_ignoring_outcome(imap::ImapClient& client);

// The family a message's row goes to after the action: "Archive", "Spam", "INBOX", "Trash", or the empty
// text for a permanent deletion. The row's key is the family's mailbox as sync keys it
// (MailboxActionOutcome).
std::string_view local_destination_key(imap::MailboxAction action);

// Where an action left the message: the local key of the destination as sync keys it (the family, or
// "<family>::<server name>" for the server's own special-use or namespaced mailbox; empty for a permanent
// deletion), and its UID there when the server told it.
struct MailboxActionOutcome {
    std::string destination_mailbox;
    std::optional<std::uint32_t> destination_uid;
};

// The destination of a move on this server: the mailbox sync plans for the action's family (special-use
// first, then the settings' or fixed name at the top level, then inside the personal namespace). When
// LIST answered and shows no such mailbox, fails with a text that names the missing mailbox and what
// chooses it.
imap::MailboxPlan move_destination(const Account& account, imap::MailboxAction action,
                                   const imap::MailboxListing& listing);
// The server mailbox a move sends the message to: the name remote_mailbox gives for the local
// destination key (the account's archive and spam settings as stored, "INBOX", and "Trash" or, on a
// Gmail account, "[Gmail]/Trash"). Empty for Delete.
std::string server_destination(const Account& account, imap::MailboxAction action);

// What a sender clean-up did: messages moved to Trash, and messages whose move failed.
struct SenderCleanupOutcome {
    SenderCleanupOutcome() = default;
    std::uint64_t moved = 0;
    std::uint64_t failed = 0;
};

// Moves `uid` out of the selected mailbox into the server mailbox `trash` (move_destination's for Trash)
// and returns its UID there when the server told it for this message and, when the Trash is catalogued,
// for its UIDVALIDITY (`trash_uid_validity`).
asio::awaitable<std::optional<std::uint32_t>> move_selected_message_to_trash(
    imap::ImapClient& client, std::string trash, std::uint32_t uid,
    std::optional<std::int64_t> trash_uid_validity = std::nullopt);

// The batch size a re-index asks for.
inline constexpr std::uint32_t kMailRebuildBatchSize = 250;
// The phase a re-index reports before it connects.
inline constexpr std::string_view kPhaseConnecting = "connecting";

class MailService {
public:
    explicit MailService(Store store);

    const secrets::CredentialStore& credentials() const { return credentials_; }
    const Store& store() const { return store_; }
    // The DKIM verifier over the system's resolver; absent when none could be built. Built on the first
    // call: opening the DKIM library and reading the resolver's configuration cost every command that
    // makes a service, and most never verify a signature.
    const std::optional<DkimVerifier>& authenticator() const;
    // Test seam: a verifier of the test's own (keys from a file instead of DNS).
    void set_authenticator(std::optional<DkimVerifier> verifier);

    // Test seam: how sessions connect (the trust anchors of a local test server, shorter time limits).
    // The programs never set it.
    void set_imap_options(imap::ImapConnectOptions options) { imap_options_ = std::move(options); }
    const imap::ImapConnectOptions& imap_options() const { return imap_options_; }
    void set_smtp_options(SmtpOptions options) { smtp_options_ = std::move(options); }
    // The account's SMTP server with the seam's trust anchors and deadline.
    SmtpEndpoint smtp_endpoint(const Account& account) const;

    // The account's secret, read on the blocking pool; its errors pass unchanged.
    asio::awaitable<std::string> secret(Account account) const;
    // A connected, signed-in session: the secret first, then connect and authenticate.
    asio::awaitable<imap::ImapClient> open_session(Account account) const;

    // Runs `work(client)` (a coroutine taking imap::ImapClient&) on a session of its own and returns its
    // result; LOGOUT follows success only. g++ 12 destroys a capturing lambda twice when it is built inside
    // a co_await expression: name the lambda first, or capture by reference only.
    template <class Work>
    auto with_session(Account account, Work work) const
        -> std::invoke_result_t<Work&, imap::ImapClient&> {
        imap::ImapClient client = co_await open_session(std::move(account));
        using Result = typename std::invoke_result_t<Work&, imap::ImapClient&>::value_type;
        if constexpr (std::is_void_v<Result>) {
            co_await work(client);
            co_await logout_ignoring_outcome(client);
        } else {
            Result result = co_await work(client);
            co_await logout_ignoring_outcome(client);
            co_return result;
        }
    }

    // A new session on a catalogued mailbox whose UIDVALIDITY is proven unchanged, with the mailbox's
    // catalogue row. Refused before any connection when the mailbox was never catalogued. `verb` names
    // the caller's operation in the mismatch message ("opening", "saving", ...). The caller owns the
    // session and ends it.
    asio::awaitable<std::pair<imap::ImapClient, MailboxCatalogState>> select_catalogued_mailbox(
        Account account, std::string mailbox, std::string verb) const;

    // --- opening one message

    // The displayable form of one catalogued message, read on a session of its own: its row with text,
    // HTML (inline images as data: URLs) and attachment list. Refused when the mailbox's UIDVALIDITY
    // changed since the catalogue was made. Writes nothing to the store.
    asio::awaitable<MailSummary> fetch_message(Account account, std::string mailbox, std::uint32_t uid) const;
    // The same on a session the caller opened with select_catalogued_mailbox and keeps (several messages
    // of one mailbox over one sign-in); the session stays selected.
    asio::awaitable<MailSummary> fetch_message_on_selected(imap::ImapClient& client, const Account& account,
                                                           const std::string& mailbox, std::uint32_t uid) const;

    // One attachment of a catalogued message with its decoded bytes, `attachment_id` being
    // "{message id}:mime-v1:{section}". Writes nothing to the store.
    asio::awaitable<AttachmentData> fetch_attachment(Account account, std::string mailbox, std::uint32_t uid,
                                                     std::string attachment_id) const;

    // The whole message downloaded in one piece (at most 100 MiB) and parsed, every attachment with its
    // decoded bytes; the parse refuses more than 50 attachments, one above 25 MiB or 50 MiB in all.
    // Refused like fetch_message when the mailbox's UIDVALIDITY changed. Writes nothing to the store.
    asio::awaitable<MailSummary> fetch_full_message(Account account, std::string mailbox, std::uint32_t uid) const;
    // The message's bytes exactly as the server keeps them (BODY[], at most 100 MiB), for saving as a
    // file; "exporting" names the operation in the identity-change refusal.
    asio::awaitable<std::string> fetch_raw_message(Account account, std::string mailbox, std::uint32_t uid) const;

    // --- flags

    // Sets or clears \Flagged (set_flagged) or \Seen (set_read) on the server in a session of its own:
    // SELECT of the key's server mailbox, then UID STORE ... +FLAGS.SILENT or -FLAGS.SILENT. When the
    // mailbox is catalogued its UIDVALIDITY must still be the catalogue's ("flagging"): after a mailbox was
    // recreated the UID names another message. The store is not touched.
    asio::awaitable<void> set_flagged(Account account, std::string mailbox, std::uint32_t uid, bool flagged) const;
    asio::awaitable<void> set_read(Account account, std::string mailbox, std::uint32_t uid, bool read) const;
    // Fetches the message again (fetch_message) and stores it with the server's flags, which also writes
    // the starred copy of a flagged message; then the account's threads are rebuilt. Returns the record as
    // fetched.
    asio::awaitable<MailSummary> hydrate_message(Account account, std::string mailbox, std::uint32_t uid) const;

    // --- mailbox synchronisation

    // Brings the account's catalogue into line with the server over `client`, connected but not signed
    // in: it signs in, lists, selects each of `plans` (resolved against the server's special-use
    // mailboxes) and takes the quick CHANGEDSINCE path or a snapshot, downloads in round-robin batches of
    // `batch_size` (clamped to 1..50), finalises, prunes and logs out. `rebuild` replaces every mailbox.
    // On failure the session is left as it is; what was written stays.
    asio::awaitable<SyncResult> sync_mailboxes_with_progress_on_client(imap::ImapClient& client, Account account,
                                                                      std::vector<imap::MailboxPlan> plans,
                                                                      bool rebuild, std::uint32_t batch_size,
                                                                      SyncProgressCallback progress) const;

    // The cheap INBOX update on a signed-in session, which is left selected on INBOX: a snapshot of every
    // UID and its flags, headers of at most `limit` new UIDs, of earlier failures and of rows never
    // scanned for recipients; a changed UIDVALIDITY replaces the whole INBOX. Returns the new messages.
    asio::awaitable<std::vector<MailSummary>> fetch_new_inbox_headers(imap::ImapClient& client, Account account,
                                                                      std::uint32_t limit) const;

    // The full re-index of an account: reports "connecting", connects, and synchronises every standard
    // mailbox in batches of kMailRebuildBatchSize (clamped) with `progress`; `reset` replaces the account's
    // local mailbox state, resuming the staged replacement an interrupted run left. `between_batches`,
    // when set, is awaited before each batch is fetched (a re-index lets other work on the account take
    // its turn there).
    asio::awaitable<SyncResult> rebuild_all_with_progress(Account account, bool reset, SyncProgressCallback progress,
                                                          SyncBatchGate between_batches = {}) const;

    // Connects and synchronises the account's standard mailboxes without progress reports; `limit` is
    // the batch size. Returns the new INBOX messages and the number of rows written.
    asio::awaitable<SyncResult> sync_all(Account account, std::uint32_t limit) const;

    // --- sending

    // Builds the message, submits it to the account's SMTP server under one deadline and files exactly
    // the submitted bytes in the Sent mailbox over IMAP (unless the provider files its own copy).
    // Returns the text of the server's final reply. Writes nothing to the store.
    asio::awaitable<std::string> send(Account account, mime::ComposeMessage message) const;
    asio::awaitable<std::string> send_with_smtp_endpoint(Account account, mime::ComposeMessage message,
                                                         std::string secret, SmtpEndpoint endpoint) const;
    // The same, except that a failed Sent copy does not fail the call: the message is delivered, and the
    // receipt carries that failure for the caller to show.
    asio::awaitable<SendReceipt> deliver(Account account, mime::ComposeMessage message) const;
    asio::awaitable<SendReceipt> deliver_with_smtp_endpoint(Account account, mime::ComposeMessage message,
                                                            std::string secret, SmtpEndpoint endpoint) const;
    // Settles a message an earlier send recorded and left (see OutgoingMessage), on a session of its own:
    // a delivered message gets its Sent copy, unless the Sent mailbox already holds its Message-ID; a
    // message whose delivery is unknown, or that never left, is filed in Drafts (\Seen \Draft) and is
    // never sent again. The record is deleted once settled; a failure leaves it for the next start.
    asio::awaitable<OutgoingSettlement> settle_outgoing_message(Account account, OutgoingMessage message) const;
    // APPEND of `formatted` with \Seen to the mailbox `sent_mailbox` picks, on a session of its own.
    asio::awaitable<void> append_sent_copy(Account account, std::string secret,
                                           const mime::FormattedMessage* formatted) const;
    // --- remote search

    // Asks the server for messages whose text matches `query` (Gmail through X-GM-RAW, falling back to
    // TEXT) in every mailbox plan of the account, or only those of `family`; newest UID first within
    // each mailbox, at most `limit` in all. Hits already stored come back as stored; others are fetched
    // (headers and a short snippet), stored and returned; only as many hits per mailbox as the limit can
    // still take are looked at. A hit too large for its budget, or one that cannot be parsed, is skipped
    // and named on standard error; so is a catalogued mailbox whose UIDVALIDITY changed since its sync.
    // A blank query or a limit of 0 returns nothing without connecting.
    asio::awaitable<std::vector<MailSummary>> search_remote(Account account, std::string query,
                                                            std::optional<std::string> family,
                                                            std::size_t limit) const;

    // --- unsubscribe

    // Acts on the message's stored unsubscribe method: a web page or an e-mail comes back checked, a
    // one-click request is posted. Uses neither the store nor the credentials.
    asio::awaitable<UnsubscribeOutcome> unsubscribe(MailSummary message) const;
    // Test seam: the public-address decision and trusted roots of the one-click POST. Never set by the
    // programs.
    void set_unsubscribe_network_options(UnsubscribeNetworkOptions options) {
        unsubscribe_options_ = std::move(options);
    }

    // --- mailbox actions

    // Carries out `action` on the message `uid` of the local mailbox key `mailbox` on the server, in a
    // session of its own, and returns the message's UID in the destination when the server told it (never
    // for Delete). The store is not touched: the caller records the outcome with Store::move_message.
    // Delete needs the mailbox's catalogue row ("mailbox catalogue is not initialized", before any
    // connection), UIDPLUS and an unchanged UIDVALIDITY, and expunges that UID alone. The moves select
    // the key's server mailbox, check its UIDVALIDITY when it has a catalogue row (a recreated mailbox
    // would otherwise hand the UID to another message), and move the UID to the action's destination
    // (move_destination, from LIST and NAMESPACE read before the SELECT).
    asio::awaitable<MailboxActionOutcome> apply_action(Account account, std::string mailbox, std::uint32_t uid,
                                                       imap::MailboxAction action) const;
    // The same on a signed-in session: `source` is the server mailbox, `catalogue` the mailbox's catalogue
    // row (required for Delete). Sends LOGOUT after success and before the refusals it raises itself.
    asio::awaitable<MailboxActionOutcome> apply_action_with_client(
        imap::ImapClient& client, Account account, std::string source, std::uint32_t uid, imap::MailboxAction action,
        std::optional<MailboxCatalogState> catalogue) const;
    // The same as apply_action over the account's session kept in `sessions` (signing in when none is
    // kept, or when the kept one turns out to be gone before the action sent anything that changes mail).
    // The session goes back to `sessions` after success, without LOGOUT; a failure drops it.
    asio::awaitable<MailboxActionOutcome> apply_action_on_kept_session(ActionSessions& sessions,
                                                                               Account account, std::string mailbox,
                                                                               std::uint32_t uid,
                                                                               imap::MailboxAction action) const;

    // What a mailbox action reads from the store before it goes to the server: the server mailbox it works
    // in and that mailbox's catalogue row (required for Delete), and the catalogue row of the destination
    // the action's family is stored under (read again should the server's listing name another).
    struct ActionSource {
        std::string server_mailbox;
        std::optional<MailboxCatalogState> catalogue;
        std::string expected_destination;
        std::optional<MailboxCatalogState> destination_catalogue;
    };
    // Reads it on the calling thread (a blocking store call); "mailbox catalogue is not initialized" for a
    // Delete in an uncatalogued mailbox.
    ActionSource read_action_source(const Account& account, const std::string& mailbox,
                                    imap::MailboxAction action) const;
    // For a move: the stored account (none when there is none) and the action's source read on one lease
    // of the store's connection, so that a batch's next move does not wait between its reads for the
    // previous move's write.
    std::pair<std::optional<Account>, ActionSource> read_account_and_move_source(const Uuid& account_id,
                                                                                 const std::string& mailbox,
                                                                                 imap::MailboxAction action) const;
    // apply_action_on_kept_session with the store's part already read, so that a caller can read it in
    // the same trip to the store as its own rows.
    asio::awaitable<MailboxActionOutcome> apply_action_on_kept_session(ActionSessions& sessions, Account account,
                                                                       ActionSource source, std::uint32_t uid,
                                                                       imap::MailboxAction action) const;

    // --- recent refresh

    // Re-reads the newest messages of the INBOX, Sent and Archive families in a session of its own: each
    // catalogued mailbox (an INBOX without a catalogue row fails, others are skipped) is searched for
    // messages since `window_start`, the `budget` is shared among them newest first, and the chosen
    // messages' headers and a snippet of their first text part are written without overwriting read and
    // flagged changes made locally meanwhile. Returns the records written, mailbox by mailbox.
    // `leave_new_inbox_mail`: INBOX messages above the highest UID the store holds are left out; the
    // real-time watcher stores and announces those itself, and must not find them already stored.
    asio::awaitable<std::vector<MailSummary>> refresh_recent_main_mailboxes(Account account, Timestamp window_start,
                                                                            std::uint32_t budget,
                                                                            bool leave_new_inbox_mail = false) const;

    // --- sender clean-up

    // Finds the received messages of `sender` (already normalised) on a signed-in session: every mailbox
    // of the LIST reply that holds received mail is selected (its UIDVALIDITY checked against its
    // catalogue rows), searched with UID SEARCH FROM, and each hit whose From address is exactly the
    // sender becomes a candidate with its catalogue rows as local copies. Any failure fails the whole
    // discovery; nothing is moved here.
    asio::awaitable<std::vector<imap::SenderTrashCandidate>> discover_sender_trash_candidates(
        imap::ImapClient& client, Account account, std::string sender) const;
    // Moves the candidates, merged one per message, to Trash one at a time on the signed-in session and
    // mirrors each move in the store; a candidate that fails is reported on standard error ("Pelso could
    // not move sender-cleanup UID {uid} from {mailbox}: {error}") and counted, and the next one follows.
    // Ends the session with LOGOUT.
    asio::awaitable<SenderCleanupOutcome> trash_messages_from_sender_with_client(
        imap::ImapClient& client, Account account, std::vector<imap::SenderTrashCandidate> candidates) const;
    // One candidate: every mailbox it was seen in is selected and its UIDVALIDITY checked against the
    // discovery and the catalogue, then the UID is moved to Trash and the store follows.
    // `trash` is the account's Trash on this server (move_destination).
    asio::awaitable<void> trash_sender_candidate(imap::ImapClient& client, Account account,
                                                 imap::SenderTrashCandidate candidate, imap::MailboxPlan trash) const;

private:
    static ActionSource move_source(const Account& account, const std::string& mailbox, imap::MailboxAction action,
                                    std::optional<MailboxCatalogState> catalogue,
                                    std::optional<MailboxCatalogState> destination);
    asio::awaitable<ActionSource> action_source(const Account& account, const std::string& mailbox,
                                                imap::MailboxAction action) const;
    // The action's commands on `client`; LOGOUT follows success only when `end_session`, and always
    // precedes a refusal the action raises itself. `memo`: the kept session whose listing and selected
    // mailbox the action uses and updates (`client` is then its client).
    asio::awaitable<MailboxActionOutcome> run_action(imap::ImapClient& client, Account account,
                                                             std::string source, std::uint32_t uid,
                                                             imap::MailboxAction action,
                                                             std::optional<MailboxCatalogState> catalogue,
                                                             bool end_session, KeptSession* memo = nullptr,
                                                             const ActionSource* read = nullptr) const;

    struct LazyAuthenticator {
        std::once_flag built;
        std::optional<DkimVerifier> verifier;
    };
    // Shared by copies of the service, so a verifier built through one serves them all.
    std::shared_ptr<LazyAuthenticator> authenticator_;
    secrets::CredentialStore credentials_;
    Store store_;
    imap::ImapConnectOptions imap_options_;
    SmtpOptions smtp_options_;
    UnsubscribeNetworkOptions unsubscribe_options_;
};

}  // namespace pelso::mail
