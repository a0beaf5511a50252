/*
 * Tests opening a Store. It checks where the database and its 32-byte key file are created, how
 * file-system and SQLite failures are reported, and how concurrent opens behave. The first tests
 * pin down the error classification that the retry loops depend on (busy kind versus busy text,
 * and the duplicate-column race) and the window of `retry_within`. The later tests open stores in
 * child processes through `run_in_processes`, some as an unprivileged user. Others hold the write
 * lock from a separate `db::Connection` or load older-layout SQL fixtures, then compare schema and
 * `app_meta` snapshots.
 */
#include "pelso/storage/store.hpp"
#include "pelso/support/time.hpp"

#include "support/process_fork.hpp"
#include "schema_support.hpp"
#include "storage/busy_retry.hpp"
#include "support/temp_dir.hpp"
#include "storage/store_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

using namespace pelso;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

// Sorted, so comparisons do not depend on the order of directory iteration.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string schema_of(const Store& store) {
    auto lease = store_pool(store).acquire();
    return test::describe_schema(*lease);
}

}  // namespace

// The text match is case-sensitive and needs the whole phrase. "database is locked" or "database
// is busy" counts even at the end of a longer migration message, while a capitalized, truncated or
// reworded phrase does not.
TEST(SqliteErrors, BusyMessageTexts) {
    struct Case {
        const char* text;
        bool busy;
    } cases[] = {
        {"database is locked", true},
        {"storage migration statement failed: CREATE TABLE x: database is locked", true},
        {"database is busy", true},
        {"Database is locked", false},
        {"Database is busy", false},
        {"database is lock", false},
        {"database table is locked", false},
        {"", false},
        {"locked", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_sqlite_busy_message(c.text), c.busy) << c.text;
}

TEST(SqliteErrors, BusyAndColumnRaceAreFoundAnywhereInTheChain) {
    // The retry loops go by the kind the database layer gives a lock conflict (busy) and by SQLite's
    // text for the column race, which has no code of its own.
    const Error locked = Error("database is locked", ErrorKind::busy);
    // `is_sqlite_busy` finds the busy text anywhere in the context chain.
    // `is_migration_retryable`, however, accepts a busy failure only when its kind is
    // `ErrorKind::busy`, besides the column race. The "no such table" case has the busy text only
    // in a context and is not retryable.
    struct Case {
        Error error;
        bool busy;
        bool race;
        bool retryable;
    } cases[] = {
        {locked, true, false, true},
        {locked.with_context("storage migration statement failed: CREATE TABLE t"), true, false, true},
        {Error("duplicate column name: claim_owner"), false, true, true},
        {Error("duplicate column name: x").with_context("outer").with_context("outermost"), false, true, true},
        {Error("no such table: t").with_context("database is busy"), true, false, false},
        {Error("file is not a database", ErrorKind::io), false, false, false},
        {Error("Duplicate column name: x"), false, false, false},
        {Error("database table is locked"), false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_sqlite_busy(c.error), c.busy) << c.error.full_message();
        EXPECT_EQ(is_sqlite_migration_race(c.error), c.race) << c.error.full_message();
        EXPECT_EQ(storage::is_migration_retryable(c.error), c.retryable) << c.error.full_message();
    }
    // Retrying a connect accepts the busy kind but neither the column race nor an I/O failure to
    // open.
    EXPECT_TRUE(storage::is_connect_retryable(locked));
    EXPECT_FALSE(storage::is_connect_retryable(Error("duplicate column name: x")));
    EXPECT_FALSE(storage::is_connect_retryable(Error("unable to open database file", ErrorKind::io)));
}

// Each case lists the failures its attempts throw in turn. "busy twice then succeeds" needs three
// attempts, while a 0ms window rethrows the first busy failure after a single attempt.
TEST(BusyRetry, RetriesOnlyRetryableFailuresWithinTheWindow) {
    const Error busy("database is locked", ErrorKind::busy);
    struct Case {
        const char* name;
        std::vector<Error> failures;  // thrown by the attempts in turn, then success
        std::chrono::milliseconds window;
        int attempts;
        std::optional<std::string> error;
    } cases[] = {
        {"succeeds at once", {}, 1s, 1, std::nullopt},
        {"busy twice then succeeds", {busy, busy}, 1s, 3, std::nullopt},
        {"column race then succeeds", {Error("duplicate column name: claim_owner")}, 1s, 2, std::nullopt},
        {"other failure ends at once", {Error("file is not a database", ErrorKind::io), busy}, 1s, 1,
         "file is not a database"},
        {"a busy text without the kind ends at once", {Error("database is locked")}, 1s, 1, "database is locked"},
        {"busy after busy window ends", {busy, busy, busy}, 0ms, 1, "database is locked"},
    };
    for (const auto& c : cases) {
        int attempts = 0;
        try {
            int result = storage::retry_within(c.window, 1ms, storage::is_migration_retryable, [&] {
                ++attempts;
                // Attempt n throws failures[n-1] while n is within the list, then returns 7. For
                // {busy, busy}, attempts 1 and 2 throw and attempt 3 returns.
                if (static_cast<std::size_t>(attempts) <= c.failures.size()) throw c.failures[attempts - 1];
                return 7;
            });
            EXPECT_EQ(result, 7) << c.name;
            EXPECT_FALSE(c.error) << c.name;
        } catch (const Error& e) {
            // An optional holding a value compares equal to the matching message; `nullopt` never
            // matches, so an unexpected throw fails the case.
            EXPECT_EQ(c.error, e.message()) << c.name;
        }
        EXPECT_EQ(attempts, c.attempts) << c.name;
    }
}

TEST(BusyRetry, GivesUpOnceTheWindowHasPassed) {
    auto start = std::chrono::steady_clock::now();
    int attempts = 0;
    // A 200ms window with 20ms pauses, and every attempt fails busy, so only the window ends the
    // loop.
    EXPECT_THROW(storage::retry_within(200ms, 20ms, storage::is_migration_retryable,
                                       [&] {
                                           ++attempts;
                                           throw Error("database is locked", ErrorKind::busy);
                                       }),
                 Error);
    auto took = std::chrono::steady_clock::now() - start;
    // Gave up no earlier than the window, and well before a hang would.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
    // About ten attempts fit; a loaded machine may oversleep the pauses.
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, 12);
}

TEST(StoreOpen, CreatesMissingDirectoriesWithTheKeyBesideTheDatabase) {
    test::TempDir dir;
    const fs::path data = dir / "a" / "b" / "c";
    auto store = Store::open(data / "pelso.db");
    EXPECT_TRUE(fs::is_regular_file(data / "pelso.db"));
    // The key file sits beside the database and is exactly 32 bytes, and its bytes must equal the
    // key the store loaded.
    EXPECT_EQ(fs::file_size(data / "vault.key"), 32u);
    std::ifstream in(data / "vault.key", std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes, std::string(store.vault_key().begin(), store.vault_key().end()));
    // A copy reaches the same pool and key.
    Store copy = store;
    // Equal addresses show that the copy shares the pool and the key rather than holding its own.
    EXPECT_EQ(&store_pool(copy), &store_pool(store));
    EXPECT_EQ(&copy.vault_key(), &store.vault_key());
}

TEST(StoreOpen, ABareFileNameUsesTheCurrentDirectory) {
    test::TempDir dir;
    auto previous = fs::current_path();
    // The working directory is process-wide, so it is restored on both paths, and the catch
    // rethrows so that gtest still reports the open's failure.
    fs::current_path(dir.path());
    try {
        auto store = Store::open("pelso.db");
        fs::current_path(previous);
        EXPECT_TRUE(fs::exists(dir / "pelso.db"));
        EXPECT_TRUE(fs::exists(dir / "vault.key"));
    } catch (...) {
        fs::current_path(previous);
        throw;
    }
}

TEST(StoreOpen, APathThatIsNotUtf8OpensExactlyThatFile) {
    test::TempDir dir;
    // The directory name holds a byte that is not valid UTF-8. The listings check that exactly
    // those bytes were created and no re-encoded name appeared.
    const fs::path data = dir / "caf\xe9";
    auto store = Store::open(data / "pelso.db");
    EXPECT_THAT(entries(data), ::testing::IsSupersetOf({"pelso.db", "vault.key"}));
    EXPECT_THAT(entries(dir.path()), ElementsAre("caf\xe9"));
}

TEST(StoreOpen, ABadKeyFileLeavesTheDatabaseUncreated) {
    test::TempDir dir;
    {
        std::ofstream out(dir / "vault.key", std::ios::binary);
        // 31 bytes is one short of the 32 a key needs.
        out << std::string(31, 'x');
    }
    try {
        Store::open(dir / "pelso.db");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(), "credential vault key at " + (dir / "vault.key").string() + " has an invalid length");
    }
    // No database file, so the key is checked before the database is created.
    EXPECT_FALSE(fs::exists(dir / "pelso.db"));
}

// Store::open of `database` in a child process, as another user than root when run as root (so file
// modes apply), stopped by SIGALRM if it hangs: the full message of its error, or "opened".
std::string open_failure_in_child(const fs::path& database, bool unprivileged) {
    // The child reports its outcome through this pipe, since its exceptions cannot reach the
    // parent.
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    auto statuses = test::run_in_processes(1, [&] {
        ::close(out[0]);
        ::alarm(10);
        // Sets the group before the user: once root is given up, the process can no longer change
        // its group. Exit status 3 marks a failed drop.
        if (unprivileged && ::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
            return 3;
        std::string text = "opened";
        try {
            Store::open(database);
        } catch (const Error& e) {
            text = e.full_message();
        }
        // Status 2 marks a short write, so a truncated message is not mistaken for the real one.
        return ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 2;
    });
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    // A non-zero status (a failed drop, a short write or death by the alarm) comes back as text,
    // so the EXPECT shows it instead of an empty message.
    if (statuses.at(0) != 0) return "child ended with status " + std::to_string(statuses.at(0));
    return text;
}

// What a user meets when the data directory is unusable: the error says which path and what was being
// done, and a key file that is no regular file (a FIFO would block the read forever) is refused.
TEST(StoreOpen, FileSystemFailuresNameThePathAndTheOperation) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path file = dir / "a-file";
    { std::ofstream(file) << "x"; }
    const fs::path fifo_dir = dir / "fifo";
    fs::create_directories(fifo_dir);
    // A FIFO as the key file: reading it would block forever, so it must be refused as not a
    // regular file.
    ASSERT_EQ(::mkfifo((fifo_dir / "vault.key").c_str(), 0600), 0);
    const fs::path dir_key = dir / "directory-key";
    fs::create_directories(dir_key / "vault.key");
    const fs::path wal_dir = dir / "wal";
    // A directory takes the name of the WAL file, which makes SQLite itself fail at open.
    fs::create_directories(wal_dir / "pelso.db-wal");
    // Owned by root (when run as root) and closed to others: the other user can neither read the key
    // in one nor create one in the other.
    const fs::path locked_key = dir / "locked-key";
    { Store::open(locked_key / "pelso.db"); }
    const fs::path no_write = dir / "no-write";
    fs::create_directories(no_write);
    ::chmod(no_write.c_str(), 0555);

    struct Case {
        const char* name;
        fs::path database;
        bool unprivileged;
        std::string message;
    } cases[] = {
        {"data directory is a file", file / "pelso.db", false,
         "cannot create data directory " + file.string() + ": Not a directory"},
        {"a file on the way", file / "sub" / "pelso.db", false,
         "cannot create data directory " + (file / "sub").string() + ": Not a directory"},
        {"key file is a FIFO", fifo_dir / "pelso.db", false,
         "cannot read credential vault key " + (fifo_dir / "vault.key").string() + ": not a regular file"},
        {"key file is a directory", dir_key / "pelso.db", false,
         "cannot read credential vault key " + (dir_key / "vault.key").string() + ": not a regular file"},
        {"key file not readable", locked_key / "pelso.db", true,
         "cannot read credential vault key " + (locked_key / "vault.key").string() + ": Permission denied"},
        {"directory not writable", no_write / "pelso.db", true,
         "cannot create credential vault key " + (no_write / "vault.key").string() + ": Permission denied"},
    };
    for (const auto& c : cases) {
        // Without root the child cannot switch users, so the key's mode is set to 0 to make it
        // unreadable to the same user. As root, the child drops to another user instead.
        if (c.unprivileged && ::geteuid() != 0) ::chmod((locked_key / "vault.key").c_str(), 0);
        EXPECT_EQ(open_failure_in_child(c.database, c.unprivileged), c.message) << c.name;
    }
    // SQLite's own failure at open ("disk I/O error": the WAL file's name is taken by a directory).
    auto wal = open_failure_in_child(wal_dir / "pelso.db", false);
    // Only the frame is pinned down: a "cannot" verb, the database path, and SQLite's own text
    // after it.
    EXPECT_THAT(wal, ::testing::StartsWith("cannot "));
    EXPECT_THAT(wal, ::testing::HasSubstr("database " + (wal_dir / "pelso.db").string() + ": "));
    EXPECT_THAT(wal, ::testing::HasSubstr("disk I/O error"));
}

TEST(StoreOpen, AFailureThatIsNotBusyEndsOpeningAtOnce) {
    test::TempDir dir;
    {
        std::ofstream out(dir / "pelso.db", std::ios::binary);
        // 4096 bytes of 'G' are no SQLite header. The failure is not busy, so no retry window is
        // spent.
        out << std::string(4096, 'G');
    }
    auto start = std::chrono::steady_clock::now();
    try {
        Store::open(dir / "pelso.db");
        FAIL();
    } catch (const Error& e) {
        EXPECT_THAT(e.full_message(), ::testing::HasSubstr("file is not a database"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(StoreOpen, WaitsOutAnotherConnectionHoldingTheWriteLock) {
    test::TempDir dir;
    { Store::open(dir / "pelso.db"); }
    db::Connection other((dir / "pelso.db").string(), {});
    // A marker the open restores: it has to write.
    other.exec("DELETE FROM app_meta WHERE key = 'classification_policy_version'");
    // Holds the write lock until the thread commits after 1500ms, and the open must wait for it
    // rather than fail.
    db::Transaction hold(other, db::Transaction::Kind::Immediate);
    other.exec("INSERT INTO app_meta(key, value) VALUES ('held', 'yes')");
    std::thread release([&] {
        std::this_thread::sleep_for(1500ms);
        hold.commit();
    });
    auto start = std::chrono::steady_clock::now();
    auto store = Store::open(dir / "pelso.db");
    auto took = std::chrono::steady_clock::now() - start;
    release.join();
    // 100ms below the hold, as slack for timing. The open also sees the committed 'held' row and
    // the restored marker "2".
    EXPECT_GE(took, 1400ms);
    auto lease = store_pool(store).acquire();
    EXPECT_EQ(test::app_meta(*lease).at("held"), "yes");
    EXPECT_EQ(test::app_meta(*lease).at("classification_policy_version"), "2");
}

// A store with nothing to bring up to date opens without writing: while another connection holds the write
// lock for as long as the open takes (a sync committing, say), opening needs no wait, whatever the store
// holds. Writing anything would wait for the lock and fail once the busy wait is over.
TEST(StoreOpen, AStoreWithNothingToDoOpensWithoutTheWriteLock) {
    auto mail = [](db::Connection& c) {
        c.exec("INSERT INTO accounts(id, email, data, created_at) VALUES ('a', 'a@example.com', '{}', '');"
               "INSERT INTO messages(id, account_id, mailbox, uid, thread_id, subject, from_address, to_addresses, "
               "received_at, snippet, body_text) VALUES ('m1', 'a', 'INBOX', 1, 'm1', '', '', '', '', 'kiwi', '');"
               // A mailbox without messages keeps its state without a highest UID.
               "INSERT INTO mailbox_sync_state(account_id, mailbox, initialized_at, highest_uid) VALUES "
               "('a', 'INBOX', '', 1), ('a', 'Sent', '', NULL);");
        // A claim of a live process.
        c.prepare_uncached("INSERT INTO message_content_fetches(message_id, claimed_at, claim_owner) VALUES "
                           "('m1', ?, 'alive')")
            .bind(1, format_store_time(now_utc()))
            .run();
    };
    struct Case {
        const char* label;
        const char* fixture;  // none: a new store
        std::function<void(db::Connection&)> rows;
    } cases[] = {
        {"new store", nullptr, nullptr},
        {"store with mail", nullptr, mail},
        {"upgraded older layout", "early_layout.sql", nullptr},
        {"imported older desktop profile", "legacy_desktop_profile.sql", nullptr},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path path = dir / "pelso.db";
        if (c.fixture) test::load_sql_fixture(path, c.fixture);
        { Store::open(path); }
        db::Connection other(path.string(), {});
        if (c.rows) c.rows(other);
        // Some backfills find their work only at the start after the upgrade's.
        { Store::open(path); }
        const std::string schema = test::describe_schema(other);
        const auto meta = test::app_meta(other);
        // From here the other connection holds the write lock, and the third open must neither
        // wait for it nor change anything.
        db::Transaction hold(other, db::Transaction::Kind::Immediate);
        other.exec("INSERT INTO app_meta(key, value) VALUES ('held', 'yes')");
        try {
            auto store = Store::open(path);
            auto lease = store_pool(store).acquire();
            EXPECT_EQ(test::describe_schema(*lease), schema) << c.label;
            // The uncommitted 'held' row is invisible here, so equal snapshots show that the open
            // wrote neither schema nor meta.
            EXPECT_EQ(test::app_meta(*lease), meta) << c.label;
        } catch (const Error& e) {
            ADD_FAILURE() << c.label << ": " << e.full_message();
        }
        // Rolling back drops the 'held' row and releases the lock before the next case's
        // directory.
        hold.rollback();
    }
}

TEST(StoreOpen, ManyProcessesOpeningOneEmptyDirectoryAllSucceed) {
    test::TempDir dir;
    const fs::path data = dir / "data";
    // Twenty processes race to create the directory, the key and the schema, and each exits 0 only
    // if it reads catalogue_schema "1".
    auto statuses = test::run_in_processes(20, [&] {
        auto store = Store::open(data / "pelso.db");
        return store_pool(store).acquire()->query_text("SELECT value FROM app_meta WHERE key = 'catalogue_schema'") == "1"
                   ? 0
                   : 3;
    });
    EXPECT_THAT(statuses, ::testing::Each(0));
    EXPECT_EQ(fs::file_size(data / "vault.key"), 32u);
    struct stat st {};
    ::stat((data / "vault.key").c_str(), &st);
    // The key file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const auto& name : entries(data))
        EXPECT_TRUE(name == "vault.key" || name.rfind("pelso.db", 0) == 0) << "left behind: " << name;

    test::TempDir fresh;
    // The raced store ends with the same schema as one created with no contention.
    EXPECT_EQ(schema_of(Store::open(data / "pelso.db")), schema_of(Store::open(fresh / "pelso.db")));
}

TEST(StoreOpen, ProcessesRacingToAddAColumnAllCompleteTheMigration) {
    test::TempDir dir;
    const fs::path db_path = dir / "pelso.db";
    test::load_sql_fixture(db_path, "early_layout.sql");
    // Twelve processes each run the older layout's migration that adds `claim_owner`. Those that
    // lose the race see a duplicate-column failure, which is retryable.
    auto statuses = test::run_in_processes(12, [&] {
        Store::open(db_path);
        return 0;
    });
    EXPECT_THAT(statuses, ::testing::Each(0));
    auto store = Store::open(db_path);
    auto lease = store_pool(store).acquire();
    int claim_owner = 0;
    // The boolean adds 0 or 1, so 1 means the column exists exactly once.
    for (const auto& col : test::table_columns(*lease, "message_content_fetches")) claim_owner += col.name == "claim_owner";
    EXPECT_EQ(claim_owner, 1);
    EXPECT_EQ(test::app_meta(*lease).at("catalogue_schema"), "1");
}

TEST(StoreOpen, ProcessesUpgradingOneOlderDesktopProfileMoveItAsideOnce) {
    test::TempDir dir;
    const fs::path db_path = dir / "pelso.db";
    test::load_sql_fixture(db_path, "legacy_desktop_profile.sql");
    // Twelve processes each try to import the older profile. It must be moved aside and imported a
    // single time.
    auto statuses = test::run_in_processes(12, [&] {
        Store::open(db_path);
        return 0;
    });
    EXPECT_THAT(statuses, ::testing::Each(0));
    db::Connection c(db_path.string(), {});
    std::vector<std::string> legacy;
    for (const auto& t : test::object_names(c, "table"))
        if (t.rfind("legacy_", 0) == 0) legacy.push_back(t);
    // No table starting with "legacy_" is left.
    EXPECT_TRUE(legacy.empty());
    // Imported exactly once.
    EXPECT_EQ(c.query_text("SELECT group_concat(subject) FROM messages"), "Old mail");
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM accounts"), 1);
}
