#include "pelso/mail/operations/account_locks.hpp"
#include "pelso/mail/operations/message_locator.hpp"

#include "mail/service/fake_account.hpp"
#include "storage/store_fixture.hpp"
#include "support/async_run.hpp"
#include "support/error_of.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

namespace pelso::test {
namespace {

using mail::AccountOperationLocks;
using namespace std::chrono_literals;

// A step of work under an account's lock that records when it begins and ends and sleeps between.
asio::awaitable<void> locked_step(AccountOperationLocks& locks, Uuid account, std::vector<std::string>& log,
                                  std::mutex& log_lock, std::string name) {
    auto guard = co_await locks.acquire(account);
    {
        std::lock_guard l(log_lock);
        log.push_back(name + "+");
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
    co_await timer.async_wait(asio::use_awaitable);
    std::lock_guard l(log_lock);
    log.push_back(name + "-");
}

std::vector<std::string> run_steps(AccountOperationLocks& locks, std::vector<std::pair<Uuid, std::string>> steps) {
    std::vector<std::string> log;
    std::mutex log_lock;
    std::vector<std::future<void>> done;
    for (auto& [account, name] : steps)
        done.push_back(asio::co_spawn(test_runtime().executor(), locked_step(locks, account, log, log_lock, name),
                                      asio::use_future));
    for (auto& f : done) f.get();
    return log;
}

TEST(AccountOperationLocks, OneAccountRunsInTurnTwoAccountsOverlap) {
    AccountOperationLocks locks;
    Uuid a = Uuid::new_v4(), b = Uuid::new_v4();

    // Whichever starts first, the other begins only after it ended.
    auto same = run_steps(locks, {{a, "a1"}, {a, "a2"}});
    ASSERT_EQ(same.size(), 4u);
    EXPECT_EQ(same[0].substr(0, 2), same[1].substr(0, 2)) << same[0] << same[1];
    EXPECT_TRUE(same[0].ends_with('+') && same[1].ends_with('-') && same[2].ends_with('+'));

    auto apart = run_steps(locks, {{a, "a"}, {b, "b"}});
    ASSERT_EQ(apart.size(), 4u);
    // Both began before either ended.
    EXPECT_TRUE(apart[0].ends_with('+') && apart[1].ends_with('+')) << apart[0] << apart[1];
}

TEST(AccountOperationLocks, AGuardOutlivesItsTableAndReleasesOnDrop) {
    Uuid id = Uuid::new_v4();
    std::optional<AccountOperationLocks::Guard> kept;
    {
        AccountOperationLocks locks;
        kept.emplace(run(locks.acquire(id)));
        EXPECT_FALSE(locks.try_acquire(id));
        kept.reset();
        EXPECT_TRUE(locks.try_acquire(id));
        // Taken again while the table goes away: the guard keeps its mutex alive.
        kept.emplace(run(locks.acquire(id)));
    }
    EXPECT_TRUE(kept->owns_lock());
    kept.reset();
}

// An operation that handed the server over still holds the store: the next server user goes ahead, the
// next whole-lock user waits for it, and store writes keep the order in which the server was handed over.
TEST(AccountOperationLocks, AHandedOverServerLetsTheNextMoveOnButNotTheWholeLock) {
    AccountOperationLocks locks;
    const Uuid id = Uuid::new_v4();
    auto executor = test_runtime().executor();
    // Spawned with a future, which needs a result that can be made empty.
    auto server_half = [&]() -> asio::awaitable<std::optional<AccountOperationLocks::Guard>> {
        co_return co_await locks.acquire_server(id);
    };
    auto whole_lock = [&]() -> asio::awaitable<std::optional<AccountOperationLocks::Guard>> {
        co_return co_await locks.acquire(id);
    };

    AccountOperationLocks::Guard first = run(locks.acquire_server(id));
    EXPECT_FALSE(locks.try_acquire(id));
    auto second = asio::co_spawn(executor, server_half(), asio::use_future);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    run(first.hand_over_server());
    AccountOperationLocks::Guard next = std::move(*second.get());  // at the server while `first` still writes
    EXPECT_TRUE(first.owns_lock());
    auto whole = asio::co_spawn(executor, whole_lock(), asio::use_future);
    EXPECT_EQ(whole.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    // `next` hands over in turn: it queues for the store behind `first`, and `whole` behind both.
    std::future<void> next_handed = asio::co_spawn(executor, next.hand_over_server(), asio::use_future);
    EXPECT_EQ(next_handed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    first.unlock();
    next_handed.get();
    EXPECT_EQ(whole.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    next.unlock();
    AccountOperationLocks::Guard all = std::move(*whole.get());
    EXPECT_TRUE(all.owns_lock());
    EXPECT_FALSE(locks.try_acquire(id));
}

TEST(EnabledAccountForOperation, MissingDisabledAndEnabled) {
    StoreFixture f;
    Account account = fake_server_account(993);
    f.store.save_account(account);
    EXPECT_EQ(run(mail::enabled_account_for_operation(f.store, account.id)).email, account.email);

    EXPECT_EQ(run_error(mail::enabled_account_for_operation(f.store, Uuid::new_v4())), "Account not found");

    account.enabled = false;
    f.store.save_account(account);
    EXPECT_EQ(run_error(mail::enabled_account_for_operation(f.store, account.id)), "Account is disabled");
}

Msg message_at(std::int64_t uid) {
    Msg m;
    m.uid = uid;
    return m;
}

TEST(RemoteMessageLocator, FindsRowAndAccountOrSaysWhatIsMissing) {
    StoreFixture f;
    Account account = fake_server_account(993);
    f.store.save_account(account);
    std::string id = f.insert(account.id, message_at(7));

    auto [row, owner] = mail::remote_message_locator(f.store, id);
    EXPECT_EQ(row.uid, 7);
    EXPECT_EQ(owner.id, account.id);

    EXPECT_EQ(error_of([&] { mail::remote_message_locator(f.store, id + "x"); }), "Message not found");

    // A disabled account is still located: callers decide whether it may be read.
    account.enabled = false;
    f.store.save_account(account);
    EXPECT_EQ(mail::remote_message_locator(f.store, id).second.id, account.id);

    std::string orphan = f.insert(Uuid::new_v4(), message_at(8));
    EXPECT_EQ(error_of([&] { mail::remote_message_locator(f.store, orphan); }), "Account not found");
}

}  // namespace
}  // namespace pelso::test
