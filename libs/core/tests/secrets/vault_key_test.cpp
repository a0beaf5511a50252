/*
 * Tests how the credential vault key file is created, read and published.
 * `load_or_create_vault_key` is checked from outside: it creates a 32-byte owner-only key, reads
 * an existing one back, refuses any other length without touching the file, and reports
 * file-system errors with the operation and path. It also keeps one key when twenty processes race
 * to create it. The fixture then drives the lock-based publication directly. A lock file holds an
 * owner token. Stale locks are taken over and fresh ones are waited on. A key that appears
 * meanwhile is never replaced. A heartbeat keeps restamping the lock's modification time while its
 * owner works.
 */
#include "pelso/secrets/vault_key.hpp"

#include "support/process_fork.hpp"
#include "secrets/vault_publish_lock.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace pelso;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

// The mode is set after the stream is closed and with chmod, so the file gets exactly the given
// bits whatever the process umask would have applied at creation.
void write_file(const fs::path& path, const std::string& content, mode_t mode = 0600) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(path.c_str(), mode);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Masking with 07777 drops the file-type bits from st_mode, so a regular file written with
    // 0600 compares equal to 0600u.
    return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Sorted so that ElementsAre and size checks do not depend on the order the directory yields
    // its entries.
    std::sort(names.begin(), names.end());
    return names;
}

std::string key_text(const VaultKey& key) { return std::string(key.begin(), key.end()); }

void set_age(const fs::path& path, std::chrono::seconds age) {
    auto when = std::chrono::system_clock::now() - age;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // The first entry is the access time, left untouched by UTIME_OMIT. The second sets the
    // modification time to now minus age, e.g. an age of 11s gives an mtime 11 seconds in the
    // past.
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::chrono::system_clock::time_point mtime_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Rebuilds a system_clock point from the nanosecond mtime so tests can subtract it from now.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

TEST(VaultKey, CreatesANewOwnerOnlyKeyAndLeavesNoWorkingFiles) {
    test::TempDir dir;
    auto key = load_or_create_vault_key(dir / "vault.key");
    EXPECT_EQ(read_file(dir / "vault.key"), key_text(key));
    EXPECT_EQ(mode_of(dir / "vault.key"), 0600u);
    EXPECT_THAT(entries(dir.path()), ElementsAre("vault.key"));
    // A second load reads the same key back.
    EXPECT_EQ(load_or_create_vault_key(dir / "vault.key"), key);
    EXPECT_NE(key, VaultKey{});
}

TEST(VaultKey, AcceptsExactly32BytesAndNeverRepairsAWrongLength) {
    struct Case {
        std::size_t length;
        mode_t mode;
        bool accepted;
    } cases[] = {{32, 0644, true}, {32, 0600, true}, {0, 0644, false}, {31, 0644, false}, {33, 0640, false}};
    for (const auto& c : cases) {
        test::TempDir dir;
        std::string content(c.length, '\x5a');
        write_file(dir / "vault.key", content, c.mode);
        if (c.accepted) {
            EXPECT_EQ(key_text(load_or_create_vault_key(dir / "vault.key")), content);
            EXPECT_EQ(mode_of(dir / "vault.key"), 0600u);
        } else {
            try {
                load_or_create_vault_key(dir / "vault.key");
                ADD_FAILURE() << c.length << " bytes accepted";
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "credential vault key at " + (dir / "vault.key").string() +
                                           " has an invalid length");
            }
            // After a refusal the content and mode are unchanged, so a wrong-length key is neither
            // overwritten with a new key nor re-permissioned.
            EXPECT_EQ(read_file(dir / "vault.key"), content) << c.length;
            EXPECT_EQ(mode_of(dir / "vault.key"), c.mode) << c.length;
        }
    }
}

// The system's text, under the operation and the key file's path.
TEST(VaultKey, ReportsFileSystemErrorsWithTheirOwnTextUnderTheOperationAndPath) {
    test::TempDir dir;
    // A directory sits where the key file should be, which gives the "not a regular file" read
    // error. The second case's parent directory does not exist, so creating fails with the
    // system's ENOENT text.
    fs::create_directory(dir / "vault.key");
    struct Case {
        fs::path path;
        std::string message;
    } cases[] = {
        {dir / "vault.key", "cannot read credential vault key " + (dir / "vault.key").string() + ": not a regular file"},
        {dir / "missing" / "vault.key",
         "cannot create credential vault key " + (dir / "missing" / "vault.key").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        try {
            load_or_create_vault_key(c.path);
            ADD_FAILURE() << c.path;
        } catch (const Error& e) {
            EXPECT_EQ(e.full_message(), c.message);
        }
    }
}

TEST(VaultKey, InvalidLengthMessageShowsAnInvalidPathWithReplacementCharacters) {
    test::TempDir dir;
    // The directory name contains a byte that is not valid UTF-8. The message is expected to show
    // it as EF BF BD, the UTF-8 form of U+FFFD.
    fs::path bad_dir = dir / "caf\xe9";
    fs::create_directory(bad_dir);
    write_file(bad_dir / "vault.key", "short");
    try {
        load_or_create_vault_key(bad_dir / "vault.key");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "credential vault key at " + dir.path().string() + "/caf\xEF\xBF\xBD/vault.key has an "
                                                                                  "invalid length");
    }
}

TEST(VaultKey, WorkingNamesFallBackToVaultForNamesThatAreNotUtf8) {
    // The lock lives beside the key as a dot, the file name and ".publish.lock". A file name that
    // is not UTF-8 uses "vault" instead, and a relative key path gives a relative lock path.
    EXPECT_EQ(vault::vault_publish_lock_path("/d/vault.key"), fs::path("/d/.vault.key.publish.lock"));
    EXPECT_EQ(vault::vault_publish_lock_path("/d/k\xff.key"), fs::path("/d/.vault.publish.lock"));
    EXPECT_EQ(vault::vault_publish_lock_path("vault.key"), fs::path(".vault.key.publish.lock"));

    // A new key under a non-UTF-8 name is published, and its temporary file is gone.
    test::TempDir dir;
    auto key = load_or_create_vault_key(dir / "k\xff.key");
    EXPECT_EQ(read_file(dir / "k\xff.key"), key_text(key));
    // One entry means neither the temporary file nor the lock file was left behind.
    EXPECT_EQ(entries(dir.path()).size(), 1u);
}

TEST(VaultKey, ManyProcessesCreatingAtOnceAllGetTheOneKey) {
    test::TempDir dir;
    const fs::path key_path = dir / "vault.key";
    constexpr int kProcesses = 20;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Each child returns exit status 0 only if all 32 key bytes reached the pipe, and 2 on a short
    // write.
    auto statuses = test::run_in_processes(kProcesses, [&] {
        auto key = load_or_create_vault_key(key_path);
        // 32 bytes fit in one atomic pipe write.
        return ::write(pipe_fds[1], key.data(), key.size()) == 32 ? 0 : 2;
    });
    ::close(pipe_fds[1]);
    EXPECT_THAT(statuses, ::testing::Each(0));
    std::string all;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    // 20 processes times 32 bytes gives 640 bytes, one whole key per process.
    ASSERT_EQ(all.size(), 32u * kProcesses);
    const std::string published = read_file(key_path);
    ASSERT_EQ(published.size(), 32u);
    // Every 32-byte chunk equals the published file, so every racer ended up with the same key and
    // none kept a key of its own.
    for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(all.substr(32 * i, 32), published) << i;
    EXPECT_EQ(mode_of(key_path), 0600u);
    EXPECT_THAT(entries(dir.path()), ElementsAre("vault.key"));
}

// The publication under the lock, taken when the file system refuses hard links.
class VaultPublishLockTest : public ::testing::Test {
protected:
    // Each test starts with a 32-byte temporary file standing for a freshly generated key that
    // waits to be published.
    void SetUp() override { write_file(temp, std::string(32, 'k')); }

    test::TempDir dir;
    fs::path key = dir / "vault.key";
    fs::path temp = dir / ".vault.key.0000.tmp";
    // Matches the name `vault_publish_lock_path` gives for vault.key, so the code under test finds
    // this lock.
    fs::path lock = dir / ".vault.key.publish.lock";
};

TEST_F(VaultPublishLockTest, PublishesByMovingTheTemporaryFileAndReleasesTheLock) {
    vault::publish_vault_key_under_lock(temp, key);
    EXPECT_EQ(read_file(key), std::string(32, 'k'));
    EXPECT_THAT(entries(dir.path()), ElementsAre("vault.key"));
}

TEST_F(VaultPublishLockTest, TakesOverALockLeftByADeadProcess) {
    write_file(lock, "0b7f2a48-37a5-4c55-9a4b-6d0f0e4f2d11", 0644);
    // At 11 seconds old the lock counts as stale. Together with the 5-second case below, this puts
    // the staleness limit between 5 and 11 seconds for these tests.
    set_age(lock, 11s);
    vault::publish_vault_key_under_lock(temp, key);
    EXPECT_EQ(read_file(key), std::string(32, 'k'));
    // The stale lock was moved aside and removed, and this process removed its own lock.
    EXPECT_THAT(entries(dir.path()), ElementsAre("vault.key"));
}

TEST_F(VaultPublishLockTest, WaitsForAFreshLockAndTimesOut) {
    write_file(lock, "another-owner", 0644);
    set_age(lock, 5s);
    auto start = std::chrono::steady_clock::now();
    try {
        // A 5-second-old lock is treated as live. The call waits the full 300ms, then gives up
        // with ETIMEDOUT, leaving the foreign lock and publishing nothing.
        vault::publish_vault_key_under_lock(temp, key, 300ms);
        FAIL();
    } catch (const vault::FileError& e) {
        EXPECT_EQ(e.code(), ETIMEDOUT);
        EXPECT_EQ(e.message(), "timed out waiting for vault key publication");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(read_file(lock), "another-owner");
    EXPECT_FALSE(fs::exists(key));
}

TEST_F(VaultPublishLockTest, AKeyPublishedWhileWaitingIsReportedAsAlreadyPublished) {
    write_file(lock, "another-owner", 0644);
    // While the publisher waits on the foreign lock, this thread writes a key after 100ms. The 5s
    // limit only bounds the wait; the call is expected to end early with EEXIST.
    std::thread other([&] {
        std::this_thread::sleep_for(100ms);
        write_file(key, std::string(32, 'w'));
    });
    try {
        vault::publish_vault_key_under_lock(temp, key, 5s);
        ADD_FAILURE();
    } catch (const vault::FileError& e) {
        EXPECT_EQ(e.code(), EEXIST);
        EXPECT_EQ(e.message(), "vault key already published");
    }
    other.join();
    EXPECT_EQ(read_file(key), std::string(32, 'w'));
}

TEST_F(VaultPublishLockTest, ALockHolderThatLostOwnershipPublishesNothingAndLeavesTheForeignLock) {
    write_file(lock, "someone-else", 0644);
    // The handle believes it owns the lock with token "me", but the file holds another token.
    // Publishing must fail with EACCES and leave that file as it is.
    vault::VaultPublishLock held(nullptr, lock, "me");
    try {
        vault::publish_with_lock_held(held, temp, key);
        FAIL();
    } catch (const vault::FileError& e) {
        EXPECT_EQ(e.code(), EACCES);
        EXPECT_EQ(e.message(), "lost ownership of vault key publication lock");
    }
    EXPECT_FALSE(fs::exists(key));
    EXPECT_EQ(read_file(lock), "someone-else");
}

TEST_F(VaultPublishLockTest, AnExistingKeyIsNeverReplaced) {
    // Found by the check while holding the lock.
    write_file(key, std::string(32, 'w'));
    write_file(lock, "me", 0644);
    vault::VaultPublishLock held(nullptr, lock, "me");
    try {
        vault::publish_with_lock_held(held, temp, key);
        FAIL();
    } catch (const vault::FileError& e) {
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_EQ(read_file(key), std::string(32, 'w'));
    EXPECT_FALSE(fs::exists(lock));

    // Published by another process between that check and the move: the move itself refuses.
    EXPECT_EQ(vault::move_without_replacing(temp, key), EEXIST);
    EXPECT_EQ(read_file(key), std::string(32, 'w'));
    EXPECT_TRUE(fs::exists(temp));
}

TEST_F(VaultPublishLockTest, OwnershipIsTheExactTokenText) {
    vault::VaultPublishLock held(nullptr, lock, "token");
    struct Case {
        std::optional<std::string> content;
        bool owned;
    } cases[] = {{"token", true}, {"token\n", false}, {" token", false}, {"other", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        fs::remove(lock);
        if (c.content) write_file(lock, *c.content);
        EXPECT_EQ(held.is_owned(), c.owned) << c.content.value_or("(no file)");
    }
    write_file(lock, "tok\xffn");
    // Lock content that is not valid UTF-8 throws instead of counting as not owned.
    EXPECT_THROW(held.is_owned(), Error);
}

TEST_F(VaultPublishLockTest, HeartbeatRestampsOnlyItsOwnLockAndStops) {
    write_file(lock, "token");
    set_age(lock, 60s);
    // Restamps every 20ms, so within 200ms the 60-second-old lock should carry a recent time.
    auto beat = vault::VaultPublishHeartbeat::start(lock, "token", 20ms);
    std::this_thread::sleep_for(200ms);
    beat->stop();
    EXPECT_LT(std::chrono::system_clock::now() - mtime_of(lock), 5s);

    // Stopped: no more stamps.
    set_age(lock, 60s);
    std::this_thread::sleep_for(100ms);
    EXPECT_GT(std::chrono::system_clock::now() - mtime_of(lock), 50s);
    // A second stop is expected not to throw.
    beat->stop();

    // A lock that holds another token is left alone.
    vault::refresh_vault_publish_lock(lock, "other");
    EXPECT_GT(std::chrono::system_clock::now() - mtime_of(lock), 50s);
    // Refreshing a missing lock file is expected to complete without throwing.
    vault::refresh_vault_publish_lock(dir / "absent.lock", "token");
}
