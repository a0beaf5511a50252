/*
 * Lets one process at a time fetch a message's content. Each claim is a row of
 * message_content_fetches holding claimed_at and a random owner. fetch_claims::acquire inserts
 * that row, or takes over one older than kTakeoverAge. The process-wide ClaimKeeper then refreshes
 * claimed_at on a period so the claim does not age out. release() stops the heartbeat and deletes
 * the row at once, while dropping an unreleased claim stops the heartbeat and queues the delete on
 * the keeper's thread.
 */
#include "storage/fetch_claims.hpp"

#include "pelso/support/time.hpp"
#include "pelso/support/uuid.hpp"
#include "storage/store_internal.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace pelso {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the claims of this process alive: one background thread refreshes every held claim on its
// period and runs the deletes of claims that were dropped without release. A slow refresh delays the
// others by at most the busy timeout, far inside the takeover age.
class ClaimKeeper {
public:
    // Created on first use and destroyed at program exit.
    static ClaimKeeper& instance() {
        static ClaimKeeper keeper;
        return keeper;
    }

    // The first refresh is due one period from now; the notify makes the thread recompute its next
    // deadline.
    std::uint64_t start_heartbeat(const Store& store, const std::string& message_id, const std::string& owner,
                                  std::chrono::milliseconds period) {
        std::lock_guard lock(mutex_);
        ensure_thread();
        std::uint64_t id = ++next_id_;
        beats_.emplace(id, Beat{store, message_id, owner, period, Clock::now() + period});
        wake_.notify_all();
        return id;
    }

    // Erasing an id that is already gone does nothing. A refresh already running is not
    // interrupted; its result is dropped.
    void stop_heartbeat(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        beats_.erase(id);
    }

    void delete_in_background(const Store& store, const std::string& message_id, const std::string& owner) {
        std::lock_guard lock(mutex_);
        ensure_thread();
        deletes_.push_back(Delete{store, message_id, owner});
        wake_.notify_all();
    }

    // The thread still runs the queued deletes before it sees stopping_ and returns.
    ~ClaimKeeper() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    struct Beat {
        Store store;
        std::string message_id;
        std::string owner;
        std::chrono::milliseconds period;
        Clock::time_point due;
    };
    struct Delete {
        Store store;
        std::string message_id;
        std::string owner;
    };

    ClaimKeeper() = default;

    void ensure_thread() {
        // Started on the first heartbeat or delete; it captures this, which lives until exit.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Pending deletes go first, and are still run at shut-down so no row is left behind.
            if (!deletes_.empty()) {
                Delete d = std::move(deletes_.front());
                deletes_.pop_front();
                lock.unlock();
                delete_claim(d.store, d.message_id, d.owner);
                lock.lock();
                continue;
            }
            if (stopping_) return;
            // A linear scan for the earliest due heartbeat.
            auto next = beats_.end();
            for (auto it = beats_.begin(); it != beats_.end(); ++it)
                if (next == beats_.end() || it->second.due < next->second.due) next = it;
            if (next == beats_.end()) {
                // With nothing to refresh, sleeps until a new heartbeat, a delete or shutdown is
                // signalled.
                wake_.wait(lock);
                continue;
            }
            // A copy: wait_until keeps reading its deadline while another thread may erase the entry.
            const Clock::time_point due = next->second.due;
            if (due > Clock::now()) {
                // Wakes at the deadline or on an earlier notify; the loop then looks again from
                // the start.
                wake_.wait_until(lock, due);
                continue;
            }
            std::uint64_t id = next->first;
            // Copied so the database call runs without the lock held.
            Beat beat = next->second;
            lock.unlock();
            bool held = refresh(beat);
            lock.lock();
            // The claim may have been released meanwhile; then its entry is gone already.
            if (auto it = beats_.find(id); it != beats_.end()) {
                // Rescheduled from now rather than from due, so a slow refresh does not trigger a
                // burst of catch-up refreshes.
                if (held)
                    it->second.due = Clock::now() + it->second.period;
                else
                    beats_.erase(it);
            }
        }
    }

    // True while the row still belongs to this owner; a failed refresh ends the heartbeat silently and
    // the claim ages out.
    static bool refresh(const Beat& beat) {
        try {
            auto conn = store_pool(beat.store).acquire();
            // One changed row means the row still exists with this owner; zero means it was taken
            // over or deleted.
            return conn->prepare("UPDATE message_content_fetches SET claimed_at = ? WHERE message_id = ? AND claim_owner = ?")
                       .bind_all(format_store_time(now_utc()), beat.message_id, beat.owner)
                       .run() == 1;
        } catch (...) {
            return false;
        }
    }

    static void delete_claim(const Store& store, const std::string& message_id, const std::string& owner) {
        try {
            auto conn = store_pool(store).acquire();
            conn->prepare("DELETE FROM message_content_fetches WHERE message_id = ? AND claim_owner = ?")
                .bind_all(message_id, owner)
                .run();
        } catch (...) {
            // A claim that cannot be deleted ages out and is taken over.
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::uint64_t, Beat> beats_;
    std::deque<Delete> deletes_;
    std::uint64_t next_id_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

struct MessageContentFetchClaim::State {
    Store store;
    std::string message_id;
    std::string owner;
    std::uint64_t heartbeat;
    bool released = false;
};

MessageContentFetchClaim::MessageContentFetchClaim(std::unique_ptr<State> state) : state_(std::move(state)) {}
MessageContentFetchClaim::MessageContentFetchClaim(MessageContentFetchClaim&&) noexcept = default;

// The claim held so far is abandoned before the other one is taken.
MessageContentFetchClaim& MessageContentFetchClaim::operator=(MessageContentFetchClaim&& other) noexcept {
    if (this != &other) {
        abandon();
        state_ = std::move(other.state_);
    }
    return *this;
}

MessageContentFetchClaim::~MessageContentFetchClaim() { abandon(); }

// Stops the heartbeat and queues a background delete. Resetting state_ makes later calls do
// nothing.
void MessageContentFetchClaim::abandon() noexcept {
    if (!state_ || state_->released) return;
    try {
        auto& keeper = ClaimKeeper::instance();
        keeper.stop_heartbeat(state_->heartbeat);
        keeper.delete_in_background(state_->store, state_->message_id, state_->owner);
    } catch (...) {
        // Left to the takeover age.
    }
    state_.reset();
}

// Callable only on an rvalue, as std::move(claim).release(). If acquiring or deleting throws,
// released stays false, so the destructor later queues a background delete. After success, the
// state is kept with released set, so the destructor does nothing and message_id() still works.
void MessageContentFetchClaim::release() && {
    if (!state_ || state_->released) return;
    ClaimKeeper::instance().stop_heartbeat(state_->heartbeat);
    auto conn = store_pool(state_->store).acquire();
    conn->prepare("DELETE FROM message_content_fetches WHERE message_id = ? AND claim_owner = ?")
        .bind_all(state_->message_id, state_->owner)
        .run();
    state_->released = true;
}

// Needs a claim that still holds its state.
const std::string& MessageContentFetchClaim::message_id() const { return state_->message_id; }
const std::string& MessageContentFetchClaim::owner() const { return state_->owner; }

// Each attempt gets a fresh UUID owner. The INSERT selects nothing for an unknown message id, and
// on conflict it updates only a claim whose claimed_at is at least kTakeoverAge old. In both cases
// changed is 0 and nullopt comes back. The heartbeat starts only after the row has been written.
std::optional<MessageContentFetchClaim> fetch_claims::acquire(const Store& store, std::string_view message_id,
                                                              std::chrono::milliseconds heartbeat_period) {
    std::string owner = Uuid::new_v4().to_string();
    Timestamp now = now_utc();
    std::int64_t changed;
    {
        auto conn = store_pool(store).acquire();
        changed = conn->prepare(
                          "INSERT INTO message_content_fetches(message_id, claimed_at, claim_owner) "
                          "SELECT ?, ?, ? WHERE EXISTS (SELECT 1 FROM messages WHERE id = ?) "
                          "ON CONFLICT(message_id) DO UPDATE SET claimed_at = excluded.claimed_at, "
                          "claim_owner = excluded.claim_owner WHERE message_content_fetches.claimed_at <= ?")
                      .bind_all(message_id, format_store_time(now), owner, message_id,
                                format_store_time(now - kTakeoverAge))
                      .run();
    }
    if (changed != 1) return std::nullopt;
    auto state = std::make_unique<MessageContentFetchClaim::State>(
        MessageContentFetchClaim::State{store, std::string(message_id), owner, 0, false});
    // The heartbeat id replaces the 0 put in the state above.
    state->heartbeat = ClaimKeeper::instance().start_heartbeat(store, state->message_id, owner, heartbeat_period);
    return MessageContentFetchClaim(std::move(state));
}

// Uses the default heartbeat period.
std::optional<MessageContentFetchClaim> Store::acquire_message_content_fetch(std::string_view message_id) const {
    return fetch_claims::acquire(*this, message_id, fetch_claims::kHeartbeatPeriod);
}

}  // namespace pelso
