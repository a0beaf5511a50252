#pragma once

#include "pelso/account/account.hpp"
#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/imap/mailboxes.hpp"
#include "pelso/support/uuid.hpp"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace pelso::mail {

// The IMAP sessions the mailbox actions keep, one per account, so that a batch of actions (a page of
// conversations archived, one call per copy) signs in once rather than once per copy. A session is taken
// out while an action uses it, so no two commands ever share it; it comes back only after an action that
// succeeded (any failure drops it, and the next action signs in anew), and is ended with LOGOUT once it
// has been idle for the idle time. The real-time watcher's session is its own and never kept here.
//
// A kept session remembers what its own commands already told: the server's mailbox listing (the special
// mailboxes an action resolves its destination from) and the mailbox it has selected with that mailbox's
// UIDVALIDITY, so that the next action of a batch sends only its move.
struct KeptSession {
    KeptSession() = default;
    explicit KeptSession(imap::ImapClient c) : client(std::move(c)) {}
    imap::ImapClient client;
    // LIST's lines as this session read them; NAMESPACE's once asked (`namespace_asked`).
    std::optional<imap::MailboxListing> listing;
    bool namespace_asked = false;
    // The server mailbox selected on this session and the UIDVALIDITY its SELECT reported.
    std::optional<std::string> selected;
    std::optional<std::uint32_t> selected_uid_validity;
};

class ActionSessions {
public:
    static constexpr std::chrono::seconds kDefaultIdle{15};

    explicit ActionSessions(std::chrono::milliseconds idle = kDefaultIdle);
    ~ActionSessions();
    ActionSessions(const ActionSessions&) = delete;
    ActionSessions& operator=(const ActionSessions&) = delete;

    // The account's kept session, if one is kept and was signed in with the account's present server and
    // login; a session of other settings is dropped.
    std::optional<KeptSession> take(const Account& account);
    // Keeps a session after an action that succeeded on it; it is logged out on `executor` once idle.
    void give_back(const Account& account, KeptSession session, asio::any_io_executor executor);
    // Closes every kept session without a word to the server (at shut-down, before the event loop goes).
    void drop_all();
    std::size_t kept() const;

    // The kept sessions, shared with the idle timers (opaque outside the implementation).
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace pelso::mail
