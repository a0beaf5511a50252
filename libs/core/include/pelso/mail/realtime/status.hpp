#pragma once

// What a real-time watcher tells the user interface: its sync state ("mail-sync-state", and the list of
// realtime_sync_status) and the new INBOX mail it stored ("mail-arrived").

#include "pelso/storage/mail_summary.hpp"
#include "pelso/storage/sync_state.hpp"
#include "pelso/support/json.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/uuid.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pelso::mail::realtime {

// The states a watcher publishes.
inline constexpr const char* kStateConnecting = "connecting";
inline constexpr const char* kStateIdle = "idle";
inline constexpr const char* kStatePolling = "polling";
inline constexpr const char* kStateRetrying = "retrying";
inline constexpr const char* kStatePaused = "paused";

inline constexpr const char* kErrorKindConnection = "connection";
inline constexpr const char* kErrorKindAuthentication = "authentication";

struct RealtimeSyncStatus {
    RealtimeSyncStatus() = default;
    Uuid account_id;
    std::string state;
    std::optional<Timestamp> retry_at;
    std::optional<std::string> error_kind;
    // What the account's syncs left out for breaking a budget, as the store held it when the status was
    // published: a person sees it beside the account's state instead of missing messages unexplained.
    std::vector<ParkedMessage> parked_messages;

    bool operator==(const RealtimeSyncStatus&) const = default;
};
// {"accountId", "state", "retryAt", "errorKind", "parkedMessages"}, every key present; each parked message
// is {"mailbox", "uid", "reason"}.
void to_json(json::Json& j, const RealtimeSyncStatus& s);

// The payload of "mail-arrived".
struct MailArrival {
    MailArrival() = default;
    Uuid event_id;
    Uuid account_id;
    std::vector<MailSummary> messages;
    Timestamp detected_at;
};
// {"eventId", "accountId", "messages", "detectedAt"}.
void to_json(json::Json& j, const MailArrival& a);

}  // namespace pelso::mail::realtime
