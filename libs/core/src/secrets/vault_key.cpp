#include "pelso/secrets/vault_key.hpp"

#include "pelso/support/random.hpp"
#include "pelso/support/text.hpp"
#include "pelso/support/uuid.hpp"
#include "secrets/vault_publish_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelso {

namespace fs = std::filesystem;
using vault::FileError;
using vault::os_error;

namespace {

// One byte more than a key is enough to tell a file of the wrong length.
constexpr std::size_t kKeyReadLimit = std::tuple_size_v<VaultKey> + 1;

std::string shown(const fs::path& path) { return text::utf8_lossy(path.native()); }

// The operating system's error, under the operation and the key file's path.
Error key_file_error(std::string_view operation, const fs::path& path, const Error& cause) {
    return cause.with_context("cannot " + std::string(operation) + " credential vault key " + shown(path))
        .set_kind(ErrorKind::io);
}

VaultKey read_published_key(const fs::path& path) {
    std::string bytes;
    if (int err = vault::read_file(path, bytes, kKeyReadLimit)) throw key_file_error("read", path, os_error(err));
    return parse_vault_key(path, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

int write_durably(int fd, const VaultKey& key) {
    std::size_t done = 0;
    while (done < key.size()) {
        ssize_t n = ::write(fd, key.data() + done, key.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

}  // namespace

VaultKey parse_vault_key(const fs::path& path, std::span<const std::uint8_t> bytes) {
    VaultKey key;
    if (bytes.size() != key.size())
        throw Error("credential vault key at " + text::utf8_lossy(path.native()) + " has an invalid length");
    if (::chmod(path.c_str(), 0600) != 0) throw key_file_error("restrict the permissions of", path, os_error(errno));
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

VaultKey load_or_create_vault_key(const fs::path& path) {
    std::string existing;
    if (int err = vault::read_file(path, existing, kKeyReadLimit); err == 0)
        return parse_vault_key(path, {reinterpret_cast<const std::uint8_t*>(existing.data()), existing.size()});
    else if (err != ENOENT)
        throw key_file_error("read", path, os_error(err));

    VaultKey key;
    fill_random(key.data(), key.size());

    // The key is never written in place: a complete, durable temporary file is published under the
    // final name by an operation that refuses to replace an existing name, so exactly one creator wins.
    const fs::path temp_path =
        path.parent_path() / ("." + vault::vault_working_name(path) + "." + Uuid::new_v4().to_string() + ".tmp");
    int fd = ::open(temp_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return read_published_key(path);
        throw key_file_error("create", path, os_error(errno));
    }
    if (int err = write_durably(fd, key)) {
        ::close(fd);
        (void)::unlink(temp_path.c_str());
        throw key_file_error("create", path, os_error(err));
    }
    ::close(fd);

    std::optional<FileError> outcome;
    if (::link(temp_path.c_str(), path.c_str()) != 0) {
        int err = errno;
        if (err == EPERM || err == EACCES || err == ENOSYS || err == EOPNOTSUPP) {
            // The file system refuses hard links: publication is serialised by the lock file instead.
            try {
                vault::publish_vault_key_under_lock(temp_path, path);
            } catch (const FileError& e) {
                outcome = e;
            } catch (const Error& e) {
                outcome = FileError(0, e.message());
            }
        } else {
            outcome = os_error(err);
        }
    }

    if (!outcome) {
        struct stat st;
        if (::lstat(temp_path.c_str(), &st) == 0 && ::unlink(temp_path.c_str()) != 0) throw os_error(errno);
        return key;
    }
    if (outcome->code() == EEXIST) {
        if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT) throw os_error(errno);
        return read_published_key(path);
    }
    (void)::unlink(temp_path.c_str());
    throw key_file_error("create", path, *outcome);
}

}  // namespace pelso
