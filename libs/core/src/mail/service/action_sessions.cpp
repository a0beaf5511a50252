#include "pelso/mail/action_sessions.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/service.hpp"

#include <asio/redirect_error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <string>

namespace pelso::mail {

namespace {

// What a kept session was signed in with: another server, port, security or login needs a new one.
std::string session_identity(const Account& account) {
    return account.imap_host + '\n' + std::to_string(account.imap_port) + '\n' +
           std::to_string(static_cast<int>(account.imap_security)) + '\n' + account.auth.username() + '\n' +
           std::to_string(account.auth.method.index());
}

}  // namespace

struct ActionSessions::State {
    struct Kept {
        KeptSession session;
        std::string identity;
        std::uint64_t generation;
    };
    std::chrono::milliseconds idle;
    mutable std::mutex lock;
    std::map<Uuid, Kept> sessions;
    std::uint64_t generations = 0;
};

namespace {

// Ends the session kept as `generation` once it has been idle for the idle time, unless an action took it
// meanwhile. Holds the state weakly: sessions dropped with it need no LOGOUT.
asio::awaitable<void> close_when_idle(std::weak_ptr<ActionSessions::State> weak, Uuid account, std::uint64_t generation,
                                      std::chrono::milliseconds idle) {
    asio::steady_timer timer(co_await asio::this_coro::executor, idle);
    std::error_code cancelled;  // a stopping event loop: the session goes with it
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    if (cancelled) co_return;
    std::optional<imap::ImapClient> idle_client;
    if (auto state = weak.lock()) {
        std::lock_guard guard(state->lock);
        if (auto it = state->sessions.find(account); it != state->sessions.end() && it->second.generation == generation) {
            idle_client.emplace(std::move(it->second.session.client));
            state->sessions.erase(it);
        }
    }
    if (idle_client) co_await logout_ignoring_outcome(*idle_client);
}

}  // namespace

ActionSessions::ActionSessions(std::chrono::milliseconds idle) : state_(std::make_shared<State>()) {
    state_->idle = idle;
}

ActionSessions::~ActionSessions() = default;

std::optional<KeptSession> ActionSessions::take(const Account& account) {
    std::lock_guard guard(state_->lock);
    auto it = state_->sessions.find(account.id);
    if (it == state_->sessions.end()) return std::nullopt;
    std::optional<KeptSession> session(std::move(it->second.session));
    const bool same = it->second.identity == session_identity(account);
    state_->sessions.erase(it);
    if (!same) return std::nullopt;
    return session;
}

void ActionSessions::give_back(const Account& account, KeptSession session, asio::any_io_executor executor) {
    std::uint64_t generation;
    std::optional<State::Kept> replaced;  // another session kept meanwhile: closed outside the lock
    {
        std::lock_guard guard(state_->lock);
        generation = ++state_->generations;
        if (auto it = state_->sessions.find(account.id); it != state_->sessions.end()) {
            replaced.emplace(std::move(it->second));
            state_->sessions.erase(it);
        }
        state_->sessions.emplace(account.id, State::Kept{std::move(session), session_identity(account), generation});
    }
    asio::co_spawn(std::move(executor), close_when_idle(state_, account.id, generation, state_->idle), asio::detached);
}

void ActionSessions::drop_all() {
    std::map<Uuid, State::Kept> dropped;
    std::lock_guard guard(state_->lock);
    dropped.swap(state_->sessions);
}

std::size_t ActionSessions::kept() const {
    std::lock_guard guard(state_->lock);
    return state_->sessions.size();
}

}  // namespace pelso::mail
