/*
 * Tests for the SQLite wrapper. Connection prepares, binds, steps and reads columns by name, and a
 * Transaction rolls back unless committed. Errors carry SQLite's own text and a kind taken from
 * the result code, and a cached statement text still gives independent handles when nested. Pool
 * leases one connection to one holder, times out waiters, and rolls back a transaction a lease
 * left open. Each test opens a new file in a fresh TempDir.
 */
#include "pelso/storage/db.hpp"

#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

using namespace pelso;
using namespace pelso::db;

// Bound text is stored verbatim, not parsed as SQL. Since 1 << 40 survives the round trip,
// integers keep 64 bits. An empty optional binds NULL, and a bad column name throws Error.
TEST(Db, BindsAndReadsTypedColumnsByName) {
    test::TempDir dir;
    Connection c((dir / "t.db").string(), {});
    c.exec("CREATE TABLE t(a TEXT, b INTEGER, c REAL, d BLOB, e TEXT)");
    std::vector<std::uint8_t> blob = {0, 1, 255};
    c.prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?)")
        .bind_all(std::string("x'); DROP TABLE t; --"), std::int64_t{1} << 40, 2.5, std::optional<std::string>{},
                  std::optional<std::string>{"e"})
        .run();
    // Parameter indexes are 1-based, so index 1 is the only placeholder.
    c.prepare("UPDATE t SET d = ?").bind_blob(1, blob).run();
    auto st = c.prepare("SELECT * FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get<std::string>("a"), "x'); DROP TABLE t; --");
    EXPECT_EQ(st.get<std::int64_t>("b"), std::int64_t{1} << 40);
    EXPECT_EQ(st.get<double>("c"), 2.5);
    EXPECT_EQ(st.get<std::vector<std::uint8_t>>("d"), blob);
    EXPECT_EQ(st.get<std::optional<std::string>>("e"), "e");
    EXPECT_FALSE(st.step());
    EXPECT_THROW(st.column_index("nope"), Error);
}

// The trigger's RAISE text comes back as the exact Error message. A constraint failure carries
// SQLite's wording inside a longer message.
TEST(Db, TransactionRollsBackUnlessCommittedAndErrorsCarrySqliteText) {
    test::TempDir dir;
    Connection c((dir / "t.db").string(), {});
    c.exec("CREATE TABLE t(x INTEGER UNIQUE)");
    c.exec("CREATE TRIGGER no_sevens BEFORE INSERT ON t WHEN NEW.x = 7 BEGIN SELECT RAISE(ABORT, 'sevens are refused'); END");
    {
        // No commit, so leaving the scope rolls the insert back and the count stays 0.
        Transaction tx(c);
        c.prepare("INSERT INTO t VALUES (1)").run();
    }
    EXPECT_EQ(c.query_int64("SELECT count(*) FROM t"), 0);
    {
        Transaction tx(c, Transaction::Kind::Immediate);
        c.prepare("INSERT INTO t VALUES (1)").run();
        tx.commit();
    }
    EXPECT_EQ(c.query_int64("SELECT count(*) FROM t"), 1);
    try {
        c.prepare("INSERT INTO t VALUES (?)").bind(1, 7).run();
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "sevens are refused");
    }
    try {
        c.prepare("INSERT INTO t VALUES (?)").bind(1, 1).run();
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(e.message().find("UNIQUE constraint failed: t.x"), std::string::npos);
    }
    // The cached statement is usable again after its failure.
    EXPECT_EQ(c.prepare("INSERT INTO t VALUES (?)").bind(1, 2).run(), 1);
}

// The second prepare of the same text gets its own handle. Otherwise inner's step would disturb
// outer, which must still reach row 2 while inner reads row 1.
TEST(Db, NestedUseOfOneStatementTextGetsItsOwnHandle) {
    test::TempDir dir;
    Connection c((dir / "t.db").string(), {});
    c.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)");
    auto outer = c.prepare("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(outer.step());
    auto inner = c.prepare("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(inner.step());
    ASSERT_TRUE(outer.step());
    EXPECT_EQ(outer.get<int>(0), 2);
    EXPECT_EQ(inner.get<int>(0), 1);
}

// While this lease is held, an acquire on another thread waits the 200 ms acquire_timeout and then
// throws with the pool's timeout message.
TEST(Db, PoolServesOneHolderAtATimeAndTimesOut) {
    test::TempDir dir;
    Pool::Settings settings;
    settings.acquire_timeout = std::chrono::milliseconds(200);
    Pool pool((dir / "t.db").string(), {}, settings);
    {
        auto lease = pool.acquire();
        lease->exec("CREATE TABLE t(x)");
        std::atomic<bool> timed_out{false};
        std::thread other([&] {
            try {
                pool.acquire();
            } catch (const Error& e) {
                timed_out = e.message() == "pool timed out while waiting for an open connection";
            }
        });
        other.join();
        EXPECT_TRUE(timed_out);
    }
}

// 8 threads each insert 20 rows through short-lived leases; 160 rows prove no insert was lost or
// repeated.
TEST(Db, PoolServesEveryWaiterExactlyOnce) {
    test::TempDir dir;
    Pool pool((dir / "t.db").string(), {});
    pool.acquire()->exec("CREATE TABLE t(x)");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // The lease is a temporary, so it returns to the pool at the end of each statement.
            for (int k = 0; k < 20; ++k) pool.acquire()->exec("INSERT INTO t VALUES (1)");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(pool.acquire()->query_int64("SELECT count(*) FROM t"), 160);
}

TEST(Db, PoolRollsBackATransactionLeftOpen) {
    test::TempDir dir;
    Pool pool((dir / "t.db").string(), {});
    pool.acquire()->exec("CREATE TABLE t(x)");
    {
        auto lease = pool.acquire();
        // The lease goes back mid-transaction; the pool must roll it back so the next holder sees
        // neither the transaction nor the row.
        lease->exec("BEGIN; INSERT INTO t VALUES (1)");
    }
    auto lease = pool.acquire();
    EXPECT_FALSE(lease->in_transaction());
    EXPECT_EQ(lease->query_int64("SELECT count(*) FROM t"), 0);
}

// Callers tell a lock conflict from other database failures by the kind the layer gives it.
TEST(DbErrors, FailuresCarryTheKindOfTheirResultCode) {
    test::TempDir dir;
    const std::string path = (dir / "kinds.db").string();
    db::Connection::Options no_wait;
    // A zero busy timeout makes a lock conflict fail at once instead of waiting.
    no_wait.busy_timeout = std::chrono::milliseconds(0);
    db::Connection writer(path, no_wait);
    writer.exec("CREATE TABLE t(x INTEGER PRIMARY KEY)");
    db::Connection other(path, no_wait);
    // writer now holds the write lock, so other's write attempts below fail as busy.
    writer.exec("BEGIN IMMEDIATE");

    {
        // 4096 'x' bytes are not an SQLite file, so opening it fails as io; the temporary stream
        // closes at the end of the statement.
        std::ofstream(dir / "not-a-db") << std::string(4096, 'x');
    }
    struct Case {
        const char* what;
        std::function<void()> run;
        std::string message;
        ErrorKind kind;
    } cases[] = {
        {"second writer (exec)", [&] { other.exec("BEGIN IMMEDIATE"); }, "database is locked", ErrorKind::busy},
        {"second writer (step)", [&] { other.prepare("INSERT INTO t(x) VALUES (1)").run(); }, "database is locked",
         ErrorKind::busy},
        {"not a database", [&] { db::Connection((dir / "not-a-db").string(), no_wait); }, "file is not a database",
         ErrorKind::io},
        {"missing directory", [&] { db::Connection((dir / "missing" / "x.db").string(), no_wait); },
         "unable to open database file", ErrorKind::io},
        {"bad SQL", [&] { other.exec("SELEC 1"); }, "near \"SELEC\": syntax error", ErrorKind::other},
        {"constraint", [&] { writer.exec("INSERT INTO t(x) VALUES (1); INSERT INTO t(x) VALUES (1)"); },
         "UNIQUE constraint failed: t.x", ErrorKind::other},
    };
    for (const auto& c : cases) {
        auto e = test::thrown_error(c.run);
        ASSERT_TRUE(e) << c.what;
        EXPECT_EQ(e->message(), c.message) << c.what;
        EXPECT_EQ(e->kind(), c.kind) << c.what << ": " << to_string(e->kind());
    }
    // Releases writer's lock before the connections close.
    writer.exec("ROLLBACK");
}
