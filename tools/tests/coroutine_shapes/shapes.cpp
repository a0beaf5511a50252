// Each line marked "expect:" must be reported with that shape, and no other line may be. Not compiled.

asio::awaitable<int> lambda_in_await(Store store, Uuid id) {
    auto account = co_await async::run_blocking([&] { return store.account(id); });  // expect: lambda
    co_await run_blocking([store, id]() mutable -> int { return 1; });  // expect: lambda
    co_await async::with_timeout(work([&id] {  // expect: lambda
        return id;
    }), limit);
    // Allowed: a lambda that captures nothing, and a lambda named first.
    co_await async::run_blocking([] { return 1; });
    auto read = [&] { return store.account(id); };
    auto named = co_await async::run_blocking(read);
    co_return 0;
}

asio::awaitable<void> conditional(bool secured) {
    auto n = secured ? co_await write(a) : co_await write(b);  // expect: conditional
    // Allowed: one co_await beside a ?:, and a scope-qualified name.
    auto m = co_await write(secured ? a : b);
    auto k = co_await std::chrono::milliseconds(secured ? 1 : 2).count();
}

asio::awaitable<void> range_for(Store store) {
    for (auto uid : co_await uids(store)) use(uid);  // expect: range-for
    for (const auto& [k, v] :  // expect: range-for
         co_await pairs(store)) use(k);
    // Allowed: the value named first, and a loop over a qualified name.
    const auto found = co_await uids(store);
    for (auto uid : found) use(uid);
    for (auto uid : pelso::all_uids) use(uid);
}

asio::awaitable<int> guarded_returns(Locks& locks, std::vector<int> ids) {
    for (int id : ids) {
        auto guard = co_await locks.acquire(id);
        if (id == 3) co_return id;  // expect: guarded-return
    }
    while (true) {
        std::lock_guard lock(mutex);
        if (done) return;  // expect: guarded-return
    }
    for (int id : ids) {
        {
            std::unique_lock lock(mutex);
            if (id) co_return 1;  // expect: guarded-return
        }
    }
    // Allowed: a return after the guard's scope ended, a return in a lambda built in the loop, and a
    // guarded return outside any loop.
    for (int id : ids) {
        int found = 0;
        {
            auto guard = co_await locks.acquire(id);
            found = id;
            auto read = [store, id] { return store.account(id); };
            auto typed = [&](int x) -> std::optional<int> { return x; };
        }
        if (found) co_return found;
    }
    {
        auto permit = co_await limiter.acquire();
        co_return 0;
    }
}

// Comments and texts never count: co_await run([&] { }) and "co_await x ? co_await y : z".
const char* text = "for (auto x : co_await y)";
const char* raw = R"(co_await f([&] { return 1; }))";
