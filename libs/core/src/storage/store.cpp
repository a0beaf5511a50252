#include "pelso/storage/store.hpp"

#include "pelso/support/text.hpp"
#include "storage/busy_retry.hpp"

#include <system_error>

namespace pelso {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockedText = "database is locked";
constexpr std::string_view kBusyText = "database is busy";
constexpr std::string_view kColumnRaceText = "duplicate column name";

constexpr std::chrono::seconds kBusyTimeout{10};
constexpr std::chrono::seconds kAcquireTimeout{30};
constexpr std::chrono::seconds kSlowAcquireThreshold{2};
constexpr std::chrono::seconds kIdleTimeout{600};
constexpr std::chrono::seconds kMaxLifetime{1800};

db::Connection::Options connection_options() {
    db::Connection::Options options;
    options.create = true;
    options.foreign_keys = true;
    options.wal = true;
    options.busy_timeout = kBusyTimeout;
    return options;
}

db::Pool::Settings pool_settings() {
    db::Pool::Settings settings;
    settings.acquire_timeout = kAcquireTimeout;
    settings.slow_acquire_threshold = kSlowAcquireThreshold;
    settings.idle_timeout = kIdleTimeout;
    settings.max_lifetime = kMaxLifetime;
    return settings;
}

void migrate_with_busy_retry(const Store& store) {
    storage::retry_within(
        storage::kMigrationRetryWindow, storage::kRetryPause,
storage::is_migration_retryable,
                          [&] { store.migrate(); });
}

}  // namespace

bool is_sqlite_busy_message(std::string_view text) {
    return text.find(kLockedText) != std::string_view::npos || text.find(kBusyText) != std::string_view::npos;
}

bool is_sqlite_busy(const Error& error) {
    for (const auto& layer : error.chain())
        if (is_sqlite_busy_message(layer)) return true;
    return false;
}

// FTS5 reads its own tables when a statement first names it; under another process's schema change that
// read fails as a failed constructor, which a retry of the migration gets past like the column race.
bool is_sqlite_migration_race(const Error& error) {
    return error.chain_contains(kColumnRaceText) || error.chain_contains("vtable constructor failed");
}

bool is_disk_full(const Error& error) {
    return error.chain_contains("database or disk is full") || error.chain_contains("No space left on device");
}

Error naming_disk_full(const Error& error) {
    if (!is_disk_full(error) || error.message() == kDiskFullText) return error;
    return Error(std::string(kDiskFullText), error.chain(), ErrorKind::io);
}

Store Store::open(const fs::path& database_path) {
    const fs::path parent = database_path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        // create_directories accepts an existing name only when it is a directory; it fails with
        // "File exists" otherwise, which names neither the path nor the problem.
        if (!ec && !fs::is_directory(parent, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
        if (ec)
            throw Error(ec.message()).with_context("cannot create data directory " + text::utf8_lossy(parent.native()))
                .set_kind(ErrorKind::io);
    }

    // Loaded before any connection, so a bad key file leaves the database untouched.
    const fs::path key_path = (parent.empty() ? fs::path(".") : parent) / "vault.key";
    auto key = std::make_shared<const VaultKey>(load_or_create_vault_key(key_path));

    // The path's own bytes name the file, so the database lies exactly where the key does.
    const std::string path_text = database_path.native();
    const std::string shown = text::utf8_lossy(path_text);
    std::shared_ptr<db::Pool> pool;
    try {
        pool = storage::retry_within(storage::kConnectRetryWindow, storage::kRetryPause, storage::is_connect_retryable,
                                     [&] {
                                         auto fresh = std::make_shared<db::Pool>(path_text, connection_options(),
                                                                                 pool_settings());
                                         fresh->connect_now();
                                         return fresh;
                                     });
    } catch (...) {
        throw current_exception_as_error().with_context("cannot open database " + shown);
    }

    Store store(std::move(pool), std::move(key));
    store.vault_key_path_ = key_path;
    migrate_with_busy_retry(store);
    return store;
}

}  // namespace pelso
