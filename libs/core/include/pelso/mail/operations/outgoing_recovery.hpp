#pragma once

// The start-up step that settles the messages earlier sends recorded and left behind (a process killed
// during a send): delivered messages get their Sent copy, the others are kept in Drafts and never sent
// again. Both programs run it: the desktop at start-up, the command-line tool before `send` and `sync`.

#include "pelso/mail/operations/account_locks.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/uuid.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pelso::mail {

struct SettledOutgoing {
    Uuid account_id;
    std::string subject;
    OutgoingSettlement outcome = OutgoingSettlement::filed_in_sent;
};

struct OutgoingRecovery {
    std::vector<SettledOutgoing> settled;
    // Records left for the next start, with the reason (server unreachable, say).
    std::vector<std::pair<std::string, Error>> failed;
};

// Settles every record no live process is sending, of the account `only` when it is set. With `locks`,
// each account's records are settled under its operation lock. A record whose account is gone is deleted.
asio::awaitable<OutgoingRecovery> recover_outgoing_messages(MailService service, AccountOperationLocks* locks,
                                                            std::optional<Uuid> only = std::nullopt);

// What the person is told about one settled message.
std::string describe_settled_outgoing(const SettledOutgoing& settled);

}  // namespace pelso::mail
