#include "pelso/storage/store.hpp"

#include "process_support.hpp"
#include "schema_support.hpp"
#include "storage/busy_retry.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace pelso;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string schema_of(const Store& store) {
    auto lease = store.pool().acquire();
    return test::describe_schema(*lease);
}

}  // namespace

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
    struct Case {
        Error error;
        bool busy;
        bool race;
    } cases[] = {
        {Error("database is locked"), true, false},
        {Error("database is locked").with_context("storage migration statement failed: CREATE TABLE t"), true, false},
        {Error("duplicate column name: claim_owner"), false, true},
        {Error("duplicate column name: x").with_context("outer").with_context("outermost"), false, true},
        {Error("no such table: t").with_context("database is busy"), true, false},
        {Error("file is not a database"), false, false},
        {Error("Duplicate column name: x"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_sqlite_busy(c.error), c.busy) << c.error.full_message();
        EXPECT_EQ(is_sqlite_migration_race(c.error), c.race) << c.error.full_message();
        EXPECT_EQ(storage::is_migration_retryable(c.error), c.busy || c.race) << c.error.full_message();
    }
    EXPECT_TRUE(storage::is_connect_retryable(Error("database is locked")));
    EXPECT_FALSE(storage::is_connect_retryable(Error("duplicate column name: x")));
}

TEST(BusyRetry, RetriesOnlyRetryableFailuresWithinTheWindow) {
    struct Case {
        const char* name;
        std::vector<const char*> failures;  // thrown by the attempts in turn, then success
        std::chrono::milliseconds window;
        int attempts;
        std::optional<std::string> error;
    } cases[] = {
        {"succeeds at once", {}, 1s, 1, std::nullopt},
        {"busy twice then succeeds", {"database is locked", "database is busy"}, 1s, 3, std::nullopt},
        {"column race then succeeds", {"duplicate column name: claim_owner"}, 1s, 2, std::nullopt},
        {"other failure ends at once", {"file is not a database", "database is locked"}, 1s, 1,
         "file is not a database"},
        {"busy after busy window ends", {"database is locked", "database is locked", "database is locked"}, 0ms, 1,
         "database is locked"},
    };
    for (const auto& c : cases) {
        int attempts = 0;
        try {
            int result = storage::retry_within(c.window, 1ms, storage::is_migration_retryable, [&] {
                ++attempts;
                if (static_cast<std::size_t>(attempts) <= c.failures.size()) throw Error(c.failures[attempts - 1]);
                return 7;
            });
            EXPECT_EQ(result, 7) << c.name;
            EXPECT_FALSE(c.error) << c.name;
        } catch (const Error& e) {
            EXPECT_EQ(c.error, e.message()) << c.name;
        }
        EXPECT_EQ(attempts, c.attempts) << c.name;
    }
}

TEST(BusyRetry, GivesUpOnceTheWindowHasPassed) {
    auto start = std::chrono::steady_clock::now();
    int attempts = 0;
    EXPECT_THROW(storage::retry_within(200ms, 20ms, storage::is_migration_retryable,
                                       [&] {
                                           ++attempts;
                                           throw Error("database is locked");
                                       }),
                 Error);
    auto took = std::chrono::steady_clock::now() - start;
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
    EXPECT_EQ(fs::file_size(data / "vault.key"), 32u);
    std::ifstream in(data / "vault.key", std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes, std::string(store.vault_key().begin(), store.vault_key().end()));
    // A copy reaches the same pool and key.
    Store copy = store;
    EXPECT_EQ(&copy.pool(), &store.pool());
    EXPECT_EQ(&copy.vault_key(), &store.vault_key());
}

TEST(StoreOpen, ABareFileNameUsesTheCurrentDirectory) {
    test::TempDir dir;
    auto previous = fs::current_path();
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
    const fs::path data = dir / "caf\xe9";
    auto store = Store::open(data / "pelso.db");
    EXPECT_THAT(entries(data), ::testing::IsSupersetOf({"pelso.db", "vault.key"}));
    EXPECT_THAT(entries(dir.path()), ElementsAre("caf\xe9"));
}

TEST(StoreOpen, ABadKeyFileLeavesTheDatabaseUncreated) {
    test::TempDir dir;
    {
        std::ofstream out(dir / "vault.key", std::ios::binary);
        out << std::string(31, 'x');
    }
    try {
        Store::open(dir / "pelso.db");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(), "credential vault key at " + (dir / "vault.key").string() + " has an invalid length");
    }
    EXPECT_FALSE(fs::exists(dir / "pelso.db"));
}

TEST(StoreOpen, AFailureThatIsNotBusyEndsOpeningAtOnce) {
    test::TempDir dir;
    {
        std::ofstream out(dir / "pelso.db", std::ios::binary);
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
    EXPECT_GE(took, 1400ms);
    auto lease = store.pool().acquire();
    EXPECT_EQ(test::app_meta(*lease).at("held"), "yes");
}

TEST(StoreOpen, ManyProcessesOpeningOneEmptyDirectoryAllSucceed) {
    test::TempDir dir;
    const fs::path data = dir / "data";
    auto statuses = test::run_in_processes(20, [&] {
        auto store = Store::open(data / "pelso.db");
        return store.pool().acquire()->query_text("SELECT value FROM app_meta WHERE key = 'catalogue_schema'") == "1"
                   ? 0
                   : 3;
    });
    EXPECT_THAT(statuses, ::testing::Each(0));
    EXPECT_EQ(fs::file_size(data / "vault.key"), 32u);
    struct stat st {};
    ::stat((data / "vault.key").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const auto& name : entries(data))
        EXPECT_TRUE(name == "vault.key" || name.rfind("pelso.db", 0) == 0) << "left behind: " << name;

    test::TempDir fresh;
    EXPECT_EQ(schema_of(Store::open(data / "pelso.db")), schema_of(Store::open(fresh / "pelso.db")));
}

TEST(StoreOpen, ProcessesRacingToAddAColumnAllCompleteTheMigration) {
    test::TempDir dir;
    const fs::path db_path = dir / "pelso.db";
    test::load_sql_fixture(db_path, "early_layout.sql");
    auto statuses = test::run_in_processes(12, [&] {
        Store::open(db_path);
        return 0;
    });
    EXPECT_THAT(statuses, ::testing::Each(0));
    auto store = Store::open(db_path);
    auto lease = store.pool().acquire();
    int claim_owner = 0;
    for (const auto& col : test::table_columns(*lease, "message_content_fetches")) claim_owner += col.name == "claim_owner";
    EXPECT_EQ(claim_owner, 1);
    EXPECT_EQ(test::app_meta(*lease).at("catalogue_schema"), "1");
}

TEST(StoreOpen, ProcessesUpgradingOneOlderDesktopProfileMoveItAsideOnce) {
    test::TempDir dir;
    const fs::path db_path = dir / "pelso.db";
    test::load_sql_fixture(db_path, "legacy_desktop_profile.sql");
    auto statuses = test::run_in_processes(12, [&] {
        Store::open(db_path);
        return 0;
    });
    EXPECT_THAT(statuses, ::testing::Each(0));
    db::Connection c(db_path.string(), {});
    std::vector<std::string> legacy;
    for (const auto& t : test::object_names(c, "table"))
        if (t.rfind("legacy_", 0) == 0) legacy.push_back(t);
    EXPECT_TRUE(legacy.empty());
    // Imported exactly once.
    EXPECT_EQ(c.query_text("SELECT group_concat(subject) FROM messages"), "Old mail");
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM accounts"), 1);
}
