#pragma once

// The real-time INBOX cycle over one kept IMAP session. The session is opened (and the INBOX snapshot
// taken) at the first cycle and after a failure or when it has grown old; every later cycle waits in IDLE
// for at most a few seconds, then learns what changed from the IDLE responses, the UIDs above the highest
// one the store has dealt with, and CHANGEDSINCE, and re-reads the INBOX only when something did change.
// Every phase has its own deadline and every wait also ends on the cancel flag.

#include "pelso/account/account.hpp"
#include "pelso/async/watch.hpp"
#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/operations/account_locks.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/storage/mail_summary.hpp"
#include "pelso/support/time.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace pelso::mail::realtime {

// What ended one IDLE.
enum class IdleOutcome { Changed, TimedOut, Cancelled };

// The deadlines of one IDLE, each for its whole phase (a server that drips untagged lines cannot hold
// a phase open past it).
struct IdleLimits {
    IdleLimits() = default;
    std::chrono::steady_clock::duration continuation = std::chrono::seconds(60);
    std::chrono::steady_clock::duration wait = std::chrono::seconds(5);
    std::chrono::steady_clock::duration termination = std::chrono::seconds(60);
};

// IDLE on the selected mailbox: waits for a change for at most `limits.wait`, then DONE and the tagged
// end. Cancelled as soon as `cancel` turns true (or its sender is gone), in any phase; the session is
// then in the middle of IDLE and must be dropped.
asio::awaitable<IdleOutcome> idle_until_change(imap::ImapClient& client, async::WatchReceiver<bool>& cancel,
                                               IdleLimits limits = {});

// The deadlines of the cycle's other phases.
struct CycleLimits {
    CycleLimits() = default;
    // Secret, connect, sign-in, CAPABILITY.
    std::chrono::steady_clock::duration sign_in = std::chrono::seconds(90);
    // The INBOX snapshot with the headers of new mail.
    std::chrono::steady_clock::duration refresh = std::chrono::minutes(10);
    // The cheap question after each IDLE.
    std::chrono::steady_clock::duration probe = std::chrono::seconds(60);
    std::chrono::steady_clock::duration logout = std::chrono::seconds(10);
    // A session older than this is closed and opened afresh at the next cycle.
    std::chrono::steady_clock::duration session_lifetime = std::chrono::minutes(25);
    IdleLimits idle;
};

struct InboxCycleResult {
    InboxCycleResult() = default;
    // The INBOX messages this cycle found new and stored.
    std::vector<MailSummary> new_messages;
    // Taken just before the fetch that returned them; present exactly when there are new messages.
    std::optional<Timestamp> detected_at;
    // Messages already stored changed on the server (flags, expunges) and the INBOX was read again.
    bool changed = false;
    // The server does not offer IDLE: the caller waits between cycles.
    bool polling = false;
    // The cancel flag ended the cycle.
    bool stopped = false;
};

// One account's INBOX watch: owns the kept session between cycles. Not shared between tasks.
class InboxWatch {
public:
    InboxWatch(std::shared_ptr<const MailService> service, Account account, CycleLimits limits = {});
    ~InboxWatch();
    InboxWatch(InboxWatch&&) noexcept;
    InboxWatch& operator=(InboxWatch&&) noexcept;

    // One cycle. Throws the failure of any phase (the session is then dropped without LOGOUT, and the
    // next cycle opens a new one); `message_limit` bounds the headers fetched by one INBOX read.
    asio::awaitable<InboxCycleResult> cycle(async::WatchReceiver<bool> cancel, std::uint32_t message_limit);
    // Ends the kept session with LOGOUT, within its deadline, ignoring the outcome.
    asio::awaitable<void> close();
    // Drops the kept session without a word to the server.
    void drop();

    bool has_session() const;
    // Each INBOX read (the snapshot of every UID and its flags, and what it writes) then runs under the
    // account's lock, waited for as long as the cancel flag lets it.
    void set_operation_locks(AccountOperationLocks* locks);
    // Sessions signed in so far (for the benchmark's logins per hour).
    std::uint64_t sign_ins() const;
    // Full INBOX reads so far.
    std::uint64_t refreshes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelso::mail::realtime
