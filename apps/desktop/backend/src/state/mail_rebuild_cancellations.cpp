/*
 * Keeps one cancellation entry per account in a map guarded by a single mutex. An entry is created
 * either by a reservation or by a job registration, and drop_if_unused erases it only once no job
 * is registered and the reservation is gone, so a later reservation gets a fresh sender starting
 * at none. request only ever sends the larger of the current and requested values.
 */
#include "state/mail_rebuild_cancellations.hpp"

#include <algorithm>

namespace pelso::desktop {

// Caller must hold lock_. The entry is created on first use, so a job may register before or after
// its reservation is marked.
MailRebuildCancellations::Entry& MailRebuildCancellations::entry(const Uuid& account_id) {
    auto& slot = entries_[account_id];
    if (!slot) slot = std::make_unique<Entry>();
    return *slot;
}

// Caller must hold lock_. An entry that is still reserved, or that still has a registered job, is
// kept.
void MailRebuildCancellations::drop_if_unused(const Uuid& account_id) {
    auto it = entries_.find(account_id);
    if (it != entries_.end() && it->second->registrations <= 0 && !it->second->reserved) entries_.erase(it);
}

MailRebuildCancellations::Receiver MailRebuildCancellations::register_job(const Uuid& account_id) {
    std::lock_guard lock(lock_);
    auto& e = entry(account_id);
    ++e.registrations;
    return e.sender.subscribe();
}

void MailRebuildCancellations::clear(const Uuid& account_id) {
    std::lock_guard lock(lock_);
    auto it = entries_.find(account_id);
    if (it == entries_.end()) return;
    // Pairs with the increment in register_job; a clear for an account with no entry does nothing.
    --it->second->registrations;
    drop_if_unused(account_id);
}

void MailRebuildCancellations::mark_reserved(const Uuid& account_id) {
    std::lock_guard lock(lock_);
    entry(account_id).reserved = true;
}

void MailRebuildCancellations::unmark_reserved(const Uuid& account_id) {
    std::lock_guard lock(lock_);
    auto it = entries_.find(account_id);
    if (it == entries_.end()) return;
    it->second->reserved = false;
    drop_if_unused(account_id);
}

void MailRebuildCancellations::request(const Uuid& account_id, MailRebuildCancellationDisposition requested) {
    std::lock_guard lock(lock_);
    auto it = entries_.find(account_id);
    if (it == entries_.end()) return;
    // std::max relies on the enum's order. For example, current abandoned and requested superseded
    // sends abandoned again, so a later settings save never turns a removal into a resumable job.
    auto current = it->second->sender.get();
    it->second->sender.send(std::max(current, requested));
}

}  // namespace pelso::desktop
