#pragma once

// Who asked a running re-index of an account to stop, and why.

#include "pelso/async/watch.hpp"
#include "pelso/support/uuid.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace pelso::desktop {

// Ordered: a request only ever raises the value. `superseded` (the account's settings were saved) keeps
// the job's checkpoint for a later run, `abandoned` (the account was removed) discards it.
enum class MailRebuildCancellationDisposition { none = 0, superseded = 1, abandoned = 2 };

// One entry per account while it is reserved for a re-index or a job is registered on it; a new
// reservation after both ended starts again at `none`.
class MailRebuildCancellations {
public:
    using Receiver = async::WatchReceiver<MailRebuildCancellationDisposition>;

    // The job's view of the account's value; the value current now counts as seen.
    Receiver register_job(const Uuid& account_id);
    // The job has ended.
    void clear(const Uuid& account_id);
    // The reservation's side of the entry.
    void mark_reserved(const Uuid& account_id);
    void unmark_reserved(const Uuid& account_id);
    // Raises the account's value to `requested` and wakes its job; nothing when there is no entry.
    void request(const Uuid& account_id, MailRebuildCancellationDisposition requested);

private:
    struct Entry {
        async::WatchSender<MailRebuildCancellationDisposition> sender{MailRebuildCancellationDisposition::none};
        int registrations = 0;
        bool reserved = false;
    };
    Entry& entry(const Uuid& account_id);
    void drop_if_unused(const Uuid& account_id);

    std::mutex lock_;
    std::map<Uuid, std::unique_ptr<Entry>> entries_;
};

}  // namespace pelso::desktop
