#pragma once

// The fallback publication of a new vault key for file systems that refuse hard links: a lock file
// beside the key holds a random owner token and is re-stamped every second while held; a lock left
// untouched for 10 s is taken over.

#include "pelso/support/error.hpp"

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pelso::vault {

// A failure of the key file's publication: the operating system's error number, or EEXIST (already
// published), ETIMEDOUT (timed out) and EACCES (lost ownership) for the failures made here.
class FileError : public Error {
public:
    FileError(int code, std::string message) : Error(std::move(message)), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// The operating system's error with its own text.
FileError os_error(int code);

// read_file's code for a path that names something other than a regular file (a FIFO, a device, a
// directory, a socket): reading a FIFO would wait for a writer forever.
inline constexpr int kNotRegularFile = -1;

// Reads the whole file (at most `limit` bytes) into `out`; returns 0, the error number or kNotRegularFile.
int read_file(const std::filesystem::path& path, std::string& out, std::size_t limit = SIZE_MAX);

inline constexpr std::chrono::seconds kPublishLockWait{10};
inline constexpr std::chrono::seconds kPublishLockStaleAge{10};
inline constexpr std::chrono::milliseconds kPublishLockPoll{10};
inline constexpr std::chrono::seconds kPublishLockHeartbeat{1};

// Renames `from` to `to` unless `to` exists (EEXIST then), so a key that another process published
// after taking over a lock it judged stale is never replaced. Returns 0 or the error number.
int move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Sets the lock file's modification time to now when it still holds `owner`; every failure is ignored.
void refresh_vault_publish_lock(const std::filesystem::path& lock_path, const std::string& owner);

// One thread that re-stamps the lock file every interval until stopped.
class VaultPublishHeartbeat {
public:
    static std::unique_ptr<VaultPublishHeartbeat> start(std::filesystem::path lock_path, std::string owner,
                                                         std::chrono::milliseconds interval);
    ~VaultPublishHeartbeat();
    VaultPublishHeartbeat(const VaultPublishHeartbeat&) = delete;
    VaultPublishHeartbeat& operator=(const VaultPublishHeartbeat&) = delete;

    // Tells the thread to end and waits for it.
    void stop();

private:
    VaultPublishHeartbeat() = default;
    struct Channel {
        std::mutex mutex;
        std::condition_variable cv;
        bool stopped = false;
    };
    std::shared_ptr<Channel> channel_;
    std::thread thread_;
};

// The held publish lock. Destroying it stops the heartbeat; it never removes the lock file.
class VaultPublishLock {
public:
    VaultPublishLock(std::unique_ptr<VaultPublishHeartbeat> heartbeat, std::filesystem::path path, std::string owner)
        : heartbeat_(std::move(heartbeat)), path_(std::move(path)), owner_(std::move(owner)) {}
    ~VaultPublishLock() { stop_heartbeat(); }
    VaultPublishLock(const VaultPublishLock&) = delete;
    VaultPublishLock& operator=(const VaultPublishLock&) = delete;

    // True when the lock file holds exactly this owner's token; false when it holds another text or is
    // gone; throws on any other read failure.
    bool is_owned() const;
    void stop_heartbeat();
    bool heartbeat_running() const { return heartbeat_ != nullptr; }

    const std::filesystem::path& path() const { return path_; }
    const std::string& owner() const { return owner_; }

private:
    std::unique_ptr<VaultPublishHeartbeat> heartbeat_;
    std::filesystem::path path_;
    std::string owner_;
};

// The working file names beside the key file.
std::string vault_working_name(const std::filesystem::path& key_path);
std::filesystem::path vault_publish_lock_path(const std::filesystem::path& key_path);

// Publishes the complete, closed temporary key file `temp_path` as `key_path` under the publish lock.
// Throws FileError; EEXIST means another process published first.
void publish_vault_key_under_lock(const std::filesystem::path& temp_path, const std::filesystem::path& key_path,
                                  std::chrono::milliseconds wait = kPublishLockWait);

// The steps taken once the lock is held: stop the heartbeat, confirm ownership, refuse when a key is
// already there, and move the temporary file into place without replacing anything; then release.
void publish_with_lock_held(VaultPublishLock& lock, const std::filesystem::path& temp_path,
                            const std::filesystem::path& key_path);

}  // namespace pelso::vault
