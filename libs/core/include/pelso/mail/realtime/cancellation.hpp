#pragma once

// The stop flags of the background mail work and the waits that race them, shared by the account watchers,
// their hydration workers and the fetch tasks; with the two records those hand each other: the batch a
// watcher gives its hydration worker, and the payload of "mail-hydrated".

#include "pelso/async/watch.hpp"
#include "pelso/storage/mail_summary.hpp"
#include "pelso/support/json.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace pelso::mail::realtime {

// A watched boolean, created false; true means "stop". The stopping side keeps the sender, the stopped task
// a receiver; a sender that is gone counts as a stop request.
using CancelSender = async::WatchSender<bool>;
using CancelReceiver = async::WatchReceiver<bool>;

// A new flag (false) and the sender that sets it.
inline CancelSender make_cancel_flag() { return CancelSender(false); }

// Waits until `delay` has passed or the flag changes, whichever is first: false when the delay passed,
// otherwise the flag's value after the change, and true when its sender is gone. A cancellation of the
// awaiting task throws operation_aborted.
asio::awaitable<bool> wait_or_cancel(std::chrono::steady_clock::duration delay, CancelReceiver& cancel);

// Completes as soon as the flag is true (looked at first, then after every change) or its sender is gone;
// a change back to false keeps it waiting.
asio::awaitable<void> wait_for_cancellation(CancelReceiver cancel);

// What a watcher hands its hydration worker: the rows of new INBOX messages (`warm` false), or an empty
// warm-up request (`warm` true).
struct HydrationBatch {
    std::vector<MailSummary> messages;
    bool warm = false;
};

// The payload of "mail-hydrated": {"accountId", "messageId"}, in this order; the account id as lower-case
// hyphenated text.
struct MailHydrated {
    std::string account_id;
    std::string message_id;
};
json::Json to_json(const MailHydrated& event);

inline constexpr const char* kMailHydratedEvent = "mail-hydrated";

}  // namespace pelso::mail::realtime
