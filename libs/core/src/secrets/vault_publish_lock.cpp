/*
 * Publishes a finished temporary vault key file under its final name while holding a lock file.
 * publish_vault_key_under_lock creates the lock exclusively, writes and syncs a fresh random owner
 * token into it, and starts a VaultPublishHeartbeat thread that re-stamps the lock only while it
 * still holds that token. publish_with_lock_held then stops the heartbeat, checks ownership on
 * both sides of the existence check, moves the file with move_without_replacing, and unlinks the
 * lock only if the token still matches. Waiters poll until their deadline. A lock that
 * lock_is_stale accepts is renamed to a unique name and unlinked, and then the exclusive create is
 * tried again.
 */
#include "secrets/vault_publish_lock.hpp"

#include "pelso/support/text.hpp"
#include "pelso/support/uuid.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace pelso::vault {

namespace fs = std::filesystem;

// kNotRegularFile is not an operating system error number, so it gets its own text instead of the
// system message.
FileError os_error(int code) {
    if (code == kNotRegularFile) return FileError(code, "not a regular file");
    return FileError(code, std::system_category().message(code));
}

// out is cleared first, but a read failure after some data arrived leaves the bytes read so far in
// out, so only a 0 result means out is complete.
int read_file(const fs::path& path, std::string& out, std::size_t limit) {
    out.clear();
    // Opening a FIFO without O_NONBLOCK waits for a writer; the type is checked on what was opened.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    struct stat st {};
    // A failed fstat returns its errno, and a successful fstat of anything but a regular file
    // returns kNotRegularFile. Because the type is checked on the opened descriptor, a path
    // swapped after the check cannot slip through.
    int kind_error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : kNotRegularFile;
    if (kind_error != 0) {
        ::close(fd);
        return kind_error;
    }
    char buf[4096];
    for (;;) {
        // The request is the smaller of the buffer and the bytes still allowed. With limit 5000, a
        // larger file is read as 4096 bytes, then 904, then want is 0 and the loop stops. The file
        // is cut there without an error, and limit 0 returns an empty string with 0.
        std::size_t want = std::min(sizeof buf, limit - out.size());
        if (want == 0) break;
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return 0;
}

namespace {

// Any stat failure counts as absent, including a permission error. stat follows symbolic links, so
// a dangling link also counts as absent.
bool path_exists(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Writes everything and flushes it to stable storage; returns 0 or the error number.
int write_durably(int fd, const void* data, std::size_t size) {
    auto p = static_cast<const char*>(data);
    // Short writes advance p and shrink size. A 36-byte token written as 20 bytes and then 16
    // bytes still ends with size 0.
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    // Without the fsync, the token might not be on disk when other processes compare lock
    // contents.
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// A lock is stale when its modification time is readable, not in the future, and at least 10 whole
// seconds old; anything unreadable counts as fresh.
bool lock_is_stale(const fs::path& lock_path) {
    struct stat st;
    // A lock that cannot be stat'ed, for example because it vanished meanwhile, is treated as
    // fresh. The caller then retries the exclusive create instead of taking the lock over.
    if (::stat(lock_path.c_str(), &st) != 0) return false;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto now = std::chrono::system_clock::now();
    if (mtime > now) return false;
    // The age is truncated to whole seconds. A lock 9.9 s old counts as 9 s and stays fresh, while
    // one 10.0 s old is stale.
    return std::chrono::duration_cast<std::chrono::seconds>(now - mtime) >= kPublishLockStaleAge;
}

FileError lost_ownership() { return FileError(EACCES, "lost ownership of vault key publication lock"); }
FileError already_published() { return FileError(EEXIST, "vault key already published"); }

}  // namespace

// File systems that cannot refuse the replacement fall back to a plain rename, still under the lock.
int move_without_replacing(const fs::path& from, const fs::path& to) {
    // RENAME_NOREPLACE makes the existence check and the rename a single atomic step.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only EINVAL and ENOSYS, which mean the flag is not supported, lead to the fallback. Every
    // other error, including EEXIST, is returned as is.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (path_exists(to)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The lock is stamped only when its whole content equals owner, so a lock that another process has
// taken over is never kept alive by this heartbeat.
void refresh_vault_publish_lock(const fs::path& lock_path, const std::string& owner) {
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    char buf[256];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (ok && text::is_valid_utf8(text) && text == owner) {
        // The access time is left alone (UTIME_OMIT) and the modification time becomes now, which
        // is the time lock_is_stale reads.
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        (void)::futimens(fd, times);
    }
    ::close(fd);
}

// The Channel is shared through a shared_ptr between this object and its thread. If the thread
// constructor throws std::system_error, beat is destroyed and its stop() returns at once, because
// nothing is joinable.
std::unique_ptr<VaultPublishHeartbeat> VaultPublishHeartbeat::start(fs::path lock_path, std::string owner,
                                                                     std::chrono::milliseconds interval) {
    std::unique_ptr<VaultPublishHeartbeat> beat(new VaultPublishHeartbeat());
    auto channel = std::make_shared<Channel>();
    beat->channel_ = channel;
    beat->thread_ = std::thread([channel, lock_path = std::move(lock_path), owner = std::move(owner), interval] {
        std::unique_lock lock(channel->mutex);
        for (;;) {
            // The predicate form returns true when stopped was set, even if it was set before the
            // wait began. It returns false only after a full interval, so the first refresh comes
            // one interval after start.
            if (channel->cv.wait_for(lock, interval, [&] { return channel->stopped; })) return;
            // The mutex is released during the file work so that stop() can set the flag without
            // waiting for the I/O.
            lock.unlock();
            refresh_vault_publish_lock(lock_path, owner);
            lock.lock();
        }
    });
    return beat;
}

// After the first join the thread is no longer joinable, so later calls, including the
// destructor's, return at once. The flag is set under the mutex so the waiting predicate cannot
// miss it.
void VaultPublishHeartbeat::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(channel_->mutex);
        channel_->stopped = true;
    }
    channel_->cv.notify_all();
    thread_.join();
}

VaultPublishHeartbeat::~VaultPublishHeartbeat() { stop(); }

// The comparison is exact on bytes, so a token followed by a newline does not match.
// kNotRegularFile and other read errors are thrown through os_error.
bool VaultPublishLock::is_owned() const {
    std::string text;
    if (int err = read_file(path_, text)) {
        if (err == ENOENT) return false;
        throw os_error(err);
    }
    if (!text::is_valid_utf8(text)) throw FileError(EINVAL, "vault key publication lock is not valid UTF-8");
    return text == owner_;
}

// heartbeat_ is reset after stopping, so any later call, and the destructor, does nothing.
void VaultPublishLock::stop_heartbeat() {
    if (!heartbeat_) return;
    heartbeat_->stop();
    heartbeat_.reset();
}

// Empty filenames and filenames that are not valid UTF-8 fall back to "vault". For example,
// /data/keys/master.key gives master.key.
std::string vault_working_name(const fs::path& key_path) {
    std::string name = key_path.filename().native();
    if (name.empty() || !text::is_valid_utf8(name)) return "vault";
    return name;
}

fs::path vault_publish_lock_path(const fs::path& key_path) {
    // For example, /data/keys/master.key gives /data/keys/.master.key.publish.lock.
    return key_path.parent_path() / ("." + vault_working_name(key_path) + ".publish.lock");
}

void publish_with_lock_held(VaultPublishLock& lock, const fs::path& temp_path, const fs::path& key_path) {
    // From here on the lock is no longer re-stamped. The checks and the move below must finish
    // well within the 10 s stale age.
    lock.stop_heartbeat();
    // An error while reading the lock leaves it in place: ownership is then unknown.
    std::optional<FileError> result;
    if (!lock.is_owned()) {
        result = lost_ownership();
    } else if (path_exists(key_path)) {
        result = already_published();
    } else if (!lock.is_owned()) {
        result = lost_ownership();
    } else if (int err = move_without_replacing(temp_path, key_path)) {
        // An EEXIST from the move means a key appeared after the existence check. It is reported
        // as already_published rather than as a plain OS error.
        result = err == EEXIST ? already_published() : os_error(err);
    }
    try {
        // The lock is removed only while it still holds this token, so a lock that another process
        // has taken over is left to it. Errors from this check are swallowed so that the
        // publication outcome, failure or success, is what the caller sees.
        if (lock.is_owned()) (void)::unlink(lock.path().c_str());
    } catch (const Error&) {
    }
    if (result) throw *result;
}

void publish_vault_key_under_lock(const fs::path& temp_path, const fs::path& key_path,
                                  std::chrono::milliseconds wait) {
    // The owner token is a fresh v4 UUID for each call. The deadline uses steady_clock, so changes
    // to the wall clock do not stretch or cut the wait.
    const fs::path lock_path = vault_publish_lock_path(key_path);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const std::string owner = Uuid::new_v4().to_string();
    for (;;) {
        // O_CREAT with O_EXCL turns creation into acquisition: when several processes race, only
        // one open succeeds.
        int fd = ::open(lock_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (int err = write_durably(fd, owner.data(), owner.size())) {
                ::close(fd);
                throw os_error(err);
            }
            ::close(fd);
            std::unique_ptr<VaultPublishHeartbeat> heartbeat;
            try {
                heartbeat = VaultPublishHeartbeat::start(lock_path, owner, kPublishLockHeartbeat);
            } catch (const std::system_error& e) {
                // Publication takes milliseconds; without the heartbeat the lock only risks a takeover
                // after 10 s, which the ownership checks and the no-replace move still catch.
                spdlog::warn("vault key publication lock heartbeat could not start: {}", e.what());
            }
            // The lock object takes the heartbeat. If publication throws, its destructor still
            // stops the heartbeat thread.
            VaultPublishLock lock(std::move(heartbeat), lock_path, owner);
            publish_with_lock_held(lock, temp_path, key_path);
            return;
        }
        if (errno != EEXIST) throw os_error(errno);
        // A key that is already present ends the wait at once with EEXIST instead of waiting for
        // the lock to clear.
        if (path_exists(key_path)) throw already_published();
        // The deadline is checked only while the lock is fresh, so a stale lock is always taken
        // over. With a wait of 0, the first fresh lock seen throws ETIMEDOUT.
        if (!lock_is_stale(lock_path)) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw FileError(ETIMEDOUT, "timed out waiting for vault key publication");
            std::this_thread::sleep_for(kPublishLockPoll);
            continue;
        }
        // The stale lock is moved to a name unique to this attempt, so only one competing process
        // can move it. The others get ENOENT and go back to the exclusive create. For example,
        // .master.key.publish.lock becomes ..master.key.publish.lock.stale.<uuid>.
        const fs::path stale =
            lock_path.parent_path() / ("." + lock_path.filename().native() + ".stale." + Uuid::new_v4().to_string());
        if (::rename(lock_path.c_str(), stale.c_str()) != 0) {
            if (errno == ENOENT) continue;
            throw os_error(errno);
        }
        // ENOENT is accepted here, because the renamed copy belongs to this attempt alone and only
        // needs to be gone.
        if (::unlink(stale.c_str()) != 0 && errno != ENOENT) throw os_error(errno);
    }
}

}  // namespace pelso::vault
