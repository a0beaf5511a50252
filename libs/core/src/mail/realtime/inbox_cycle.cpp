#include "pelso/mail/realtime/inbox_cycle.hpp"

#include "mail/realtime/race.hpp"
#include "mail/sync/sync_run.hpp"

#include "pelso/mail/imap/framing.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/support/text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace pelso::mail::realtime {

namespace {

constexpr std::string_view kInbox = "INBOX";
// A person's operation (a large send, a sender clean-up) may hold the account's lock for long; the
// watcher waits for it, and stops waiting when it is cancelled.
constexpr std::chrono::hours kOperationLockWait{24};

std::string trimmed(std::string_view line) {
    auto begin = line.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    auto end = line.find_last_not_of(" \t\r\n");
    return std::string(line.substr(begin, end - begin + 1));
}

bool starts_with_bye(std::string_view line) { return text::istarts_with(line, "* BYE"); }

Error with_cause(std::string message, const Error& cause) {
    return Error(std::move(message), cause.chain(), ErrorKind::io);
}

// Reads lines until the first of: the flag, the timer, a line. Nothing when the flag asked to stop.
struct NextLine {
    enum class Kind { Line, Stop, Timer, Failed };
    Kind kind = Kind::Line;
    std::string line;
    std::optional<Error> error;
};

asio::awaitable<NextLine> next_line(imap::ImapClient& client, async::WatchReceiver<bool>& cancel,
                                    asio::steady_timer& timer) {
    for (;;) {
        NextLine out;
        if (detail::stop_requested(cancel)) {
            out.kind = NextLine::Kind::Stop;
            co_return out;
        }
        auto event = co_await client.idle_wait(cancel, timer);
        switch (event.kind) {
            case imap::IdleWaitEvent::Kind::StopChanged:
                continue;  // looked at again above; a change back to false waits on
            case imap::IdleWaitEvent::Kind::StopClosed:
                out.kind = NextLine::Kind::Stop;
                co_return out;
            case imap::IdleWaitEvent::Kind::TimerExpired:
                out.kind = NextLine::Kind::Timer;
                co_return out;
            case imap::IdleWaitEvent::Kind::ReadFailed:
                out.kind = NextLine::Kind::Failed;
                out.error = std::move(event.error);
                co_return out;
            case imap::IdleWaitEvent::Kind::Line:
                out.line = std::move(event.line);
                co_return out;
        }
    }
}

}  // namespace

asio::awaitable<IdleOutcome> idle_until_change(imap::ImapClient& client, async::WatchReceiver<bool>& cancel,
                                               IdleLimits limits) {
    if (detail::stop_requested(cancel)) co_return IdleOutcome::Cancelled;
    const std::string tag = client.take_tag();
    co_await client.write_raw(tag + " IDLE\r\n");
    auto ex = co_await asio::this_coro::executor;

    bool changed = false;
    {
        asio::steady_timer deadline(ex, limits.continuation);
        for (;;) {
            auto next = co_await next_line(client, cancel, deadline);
            if (next.kind == NextLine::Kind::Stop) co_return IdleOutcome::Cancelled;
            if (next.kind == NextLine::Kind::Timer) throw Error("IMAP IDLE continuation timed out", ErrorKind::timeout);
            if (next.kind == NextLine::Kind::Failed)
                throw with_cause("IMAP connection closed before IDLE continuation", *next.error);
            const std::string& line = next.line;
            if (line.starts_with('+')) break;
            if (imap::is_idle_invalidation(line)) {
                changed = true;
                continue;
            }
            if (line.starts_with(tag) || starts_with_bye(line))
                throw Error("IMAP server rejected IDLE: " + trimmed(line), ErrorKind::refused);
        }
    }

    IdleOutcome outcome = changed ? IdleOutcome::Changed : IdleOutcome::TimedOut;
    if (!changed) {
        // One timer for the whole wait: lines that change nothing do not extend it.
        asio::steady_timer wait(ex, limits.wait);
        for (;;) {
            auto next = co_await next_line(client, cancel, wait);
            if (next.kind == NextLine::Kind::Stop) co_return IdleOutcome::Cancelled;
            if (next.kind == NextLine::Kind::Timer) break;
            if (next.kind == NextLine::Kind::Failed) throw with_cause("IMAP connection closed while idling", *next.error);
            if (imap::is_idle_invalidation(next.line)) {
                outcome = IdleOutcome::Changed;
                break;
            }
            if (starts_with_bye(next.line)) throw Error("IMAP server closed the idle connection", ErrorKind::io);
        }
    }

    co_await client.write_raw("DONE\r\n");
    asio::steady_timer deadline(ex, limits.termination);
    for (;;) {
        auto next = co_await next_line(client, cancel, deadline);
        if (next.kind == NextLine::Kind::Stop) co_return IdleOutcome::Cancelled;
        if (next.kind == NextLine::Kind::Timer) throw Error("IMAP IDLE termination timed out", ErrorKind::timeout);
        if (next.kind == NextLine::Kind::Failed)
            throw with_cause("IMAP connection closed during IDLE termination", *next.error);
        const std::string& line = next.line;
        if (starts_with_bye(line))
            throw Error("IMAP server closed the connection during IDLE termination", ErrorKind::io);
        if (line.starts_with(tag)) {
            if (imap::tagged_status_is_ok(std::string_view(line).substr(tag.size()))) co_return outcome;
            throw Error("IMAP IDLE termination failed: " + trimmed(line), ErrorKind::refused);
        }
        // A change that crossed DONE still counts.
        if (imap::is_idle_invalidation(line)) outcome = IdleOutcome::Changed;
    }
}

struct InboxWatch::Impl {
    Impl(std::shared_ptr<const MailService> s, Account a, CycleLimits l)
        : service(std::move(s)), account(std::move(a)), limits(l) {}

    std::shared_ptr<const MailService> service;
    Account account;
    CycleLimits limits;

    std::optional<imap::ImapClient> client;
    std::chrono::steady_clock::time_point opened_at{};
    bool polling = false;
    bool condstore = false;
    // The highest INBOX UID the store holds a row or a recorded failure for: above it lies new mail.
    std::uint32_t ceiling = 0;
    std::uint64_t sign_ins = 0;
    std::uint64_t refreshes = 0;
    AccountOperationLocks* operation_locks = nullptr;

    asio::awaitable<imap::ImapClient> open_signed_in() {
        auto secret = co_await service->secret(account);
        auto session = co_await imap::ImapClient::connect(account, service->imap_options());
        co_await session.authenticate(account, std::move(secret));
        co_return session;
    }

    asio::awaitable<std::vector<std::string>> command(std::string text) { co_return co_await client->command(std::move(text)); }

    // Opens and signs in; false when the flag stopped it.
    asio::awaitable<bool> open(const async::WatchReceiver<bool>& cancel) {
        auto opened = co_await detail::within_phase<imap::ImapClient>(open_signed_in(), cancel, limits.sign_in,
                                                                      "IMAP sign-in timed out");
        if (!opened) co_return false;
        client.emplace(std::move(*opened));
        ++sign_ins;
        opened_at = std::chrono::steady_clock::now();
        auto caps = co_await detail::within_phase<std::vector<std::string>>(command("CAPABILITY"), cancel,
                                                                            limits.probe, "IMAP CAPABILITY timed out");
        if (!caps) co_return false;
        polling = !imap::supports_idle(*caps);
        condstore = imap::supports_condstore(*caps);
        if (condstore) {
            // Enabled before the INBOX is selected, so SELECT reports HIGHESTMODSEQ, the snapshot keeps it
            // and CHANGEDSINCE can ask what changed since. A server that refuses ENABLE is asked anyway:
            // without a stored modseq the question is simply not put.
            std::optional<Error> refused;
            try {
                auto enabled = co_await detail::within_phase<std::vector<std::string>>(
                    command("ENABLE CONDSTORE"), cancel, limits.probe, "IMAP ENABLE timed out");
                if (!enabled) co_return false;
            } catch (const Error& e) {
                if (!imap::is_command_refusal(e)) throw;
                refused = e;
            }
            if (refused) spdlog::info("IMAP server refused ENABLE CONDSTORE: {}", refused->full_message());
        }
        co_return true;
    }

    // The INBOX snapshot with the headers of new mail, on the kept session (left selected on INBOX).
    asio::awaitable<std::optional<std::vector<MailSummary>>> refresh(const async::WatchReceiver<bool>& cancel,
                                                                     std::uint32_t limit) {
        ++refreshes;
        // The read and the writes under the account's lock: a flag read before a person's star and written
        // after it would undo the star until the next cycle.
        std::optional<AccountOperationLocks::Guard> guard;
        if (operation_locks) {
            auto acquire = operation_locks->acquire(account.id);
            guard = co_await detail::within_phase<AccountOperationLocks::Guard>(
                std::move(acquire), cancel, kOperationLockWait, "account operation lock wait timed out");
            if (!guard) co_return std::nullopt;
        }
        auto rows = co_await detail::within_phase<std::vector<MailSummary>>(
            service->fetch_new_inbox_headers(*client, account, limit), cancel, limits.refresh,
            "IMAP INBOX refresh timed out");
        if (!rows) co_return std::nullopt;
        Store store = service->store();
        const Uuid id = account.id;
        // Named first: g++ 12 destroys a capturing lambda twice when it is built inside co_await.
        auto highest_dealt_with = [store, id] {
            std::uint32_t highest = 0;
            auto stored = store.mailbox_uids(id, kInbox);
            if (!stored.empty()) highest = *stored.rbegin();
            for (auto uid : store.mailbox_sync_failure_uids(id, kInbox)) highest = std::max(highest, uid);
            return highest;
        };
        ceiling = co_await async::run_blocking(std::move(highest_dealt_with));
        co_return rows;
    }

    // What the probe learnt: mail above the ceiling, or a change of messages already stored.
    struct Finding {
        bool new_mail = false;
        bool existing = false;
    };

    void classify(const std::string& line, Finding& finding) const {
        if (imap::is_untagged_fetch_start(line)) {
            auto uid = imap::fetch_uid_from_line(line);
            if (uid && *uid > ceiling) finding.new_mail = true;
            // Our own answers carry UIDs (and MODSEQ) only; a FETCH with FLAGS at or below the ceiling,
            // or any FETCH of CHANGEDSINCE there, is a change of a stored message.
            else if (imap::is_idle_invalidation(line)) finding.existing = true;
            return;
        }
        if (!imap::is_idle_invalidation(line)) return;
        if (text::icontains(line, "EXISTS")) finding.new_mail = true;
        else finding.existing = true;  // EXPUNGE, VANISHED
    }

    // Whether anything changed in the INBOX since the last snapshot: mail above the ceiling, an expunge
    // or a flag change reported on the way, or (with CONDSTORE) a message changed since the stored modseq.
    asio::awaitable<std::optional<Finding>> probe(const async::WatchReceiver<bool>& cancel) {
        auto lines = co_await detail::within_phase<std::vector<std::string>>(
            command("UID FETCH " + std::to_string(ceiling + 1) + ":* (UID)"), cancel, limits.probe,
            "IMAP INBOX probe timed out");
        if (!lines) co_return std::nullopt;
        Finding finding;
        for (const auto& line : *lines) classify(line, finding);
        if (!condstore) co_return finding;
        Store store = service->store();
        const Uuid id = account.id;
        auto stored_modseq = [store, id] {
            auto state = store.mailbox_catalog_state(id, kInbox);
            return state ? sync_detail::stored_highest_modseq(store, id, kInbox,
                                                              static_cast<std::uint32_t>(state->uid_validity))
                         : std::optional<std::uint64_t>{};
        };
        auto modseq = co_await async::run_blocking(std::move(stored_modseq));
        if (!modseq) co_return finding;
        auto changed = co_await detail::within_phase<std::vector<std::string>>(
            command("UID FETCH 1:* (UID) (CHANGEDSINCE " + std::to_string(*modseq) + ")"), cancel, limits.probe,
            "IMAP INBOX probe timed out");
        if (!changed) co_return std::nullopt;
        for (const auto& line : *changed) {
            if (!imap::is_untagged_fetch_start(line)) {
                classify(line, finding);
                continue;
            }
            auto uid = imap::fetch_uid_from_line(line);
            if (uid && *uid > ceiling) finding.new_mail = true;
            else finding.existing = true;
        }
        co_return finding;
    }
};

InboxWatch::InboxWatch(std::shared_ptr<const MailService> service, Account account, CycleLimits limits)
    : impl_(std::make_unique<Impl>(std::move(service), std::move(account), limits)) {}
InboxWatch::~InboxWatch() = default;
InboxWatch::InboxWatch(InboxWatch&&) noexcept = default;
InboxWatch& InboxWatch::operator=(InboxWatch&&) noexcept = default;

bool InboxWatch::has_session() const { return impl_->client.has_value(); }
void InboxWatch::set_operation_locks(AccountOperationLocks* locks) { impl_->operation_locks = locks; }
std::uint64_t InboxWatch::sign_ins() const { return impl_->sign_ins; }
std::uint64_t InboxWatch::refreshes() const { return impl_->refreshes; }
void InboxWatch::drop() { impl_->client.reset(); }

asio::awaitable<void> InboxWatch::close() {
    if (!impl_->client) co_return;
    try {
        co_await async::with_timeout(logout_ignoring_outcome(*impl_->client), impl_->limits.logout);
    } catch (...) {
        // The session ends either way.
    }
    impl_->client.reset();
}

asio::awaitable<InboxCycleResult> InboxWatch::cycle(async::WatchReceiver<bool> cancel, std::uint32_t message_limit) {
    auto& s = *impl_;
    InboxCycleResult result;
    auto stopped = [&] {
        s.client.reset();
        result = InboxCycleResult{};
        result.stopped = true;
        return result;
    };
    std::optional<Error> failure;
    try {
        if (s.client && std::chrono::steady_clock::now() - s.opened_at >= s.limits.session_lifetime) co_await close();
        bool fresh = false;
        if (!s.client) {
            if (!co_await s.open(cancel)) co_return stopped();
            fresh = true;
        }
        result.polling = s.polling;
        if (fresh) {
            // A new session starts from the full snapshot: nothing is known of what happened meanwhile.
            auto detected = now_utc();
            auto rows = co_await s.refresh(cancel, message_limit);
            if (!rows) co_return stopped();
            if (!rows->empty() || s.polling) {
                result.new_messages = std::move(*rows);
                if (!result.new_messages.empty()) result.detected_at = detected;
                co_return result;
            }
        }
        bool idle_saw_change = false;
        if (!s.polling) {
            auto outcome = co_await idle_until_change(*s.client, cancel, s.limits.idle);
            if (outcome == IdleOutcome::Cancelled) co_return stopped();
            idle_saw_change = outcome == IdleOutcome::Changed;
        }
        // Whatever IDLE said, the probe asks once more, so a server that does not report changes while
        // idling is still read within one cycle.
        auto finding = co_await s.probe(cancel);
        if (!finding) co_return stopped();
        // A change IDLE reported that the probe cannot place (a flag change without CONDSTORE, say)
        // still has the INBOX read again.
        if (idle_saw_change && !finding->new_mail) finding->existing = true;
        result.changed = finding->existing;
        if (finding->new_mail || finding->existing) {
            auto detected = now_utc();
            auto rows = co_await s.refresh(cancel, message_limit);
            if (!rows) co_return stopped();
            result.new_messages = std::move(*rows);
            if (!result.new_messages.empty()) result.detected_at = detected;
        }
        co_return result;
    } catch (...) {
        failure = current_exception_as_error();
    }
    s.client.reset();
    throw *failure;
}

}  // namespace pelso::mail::realtime
