#include "pelso/storage/store.hpp"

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

bool is_sqlite_migration_race(const Error& error) { return error.chain_contains(kColumnRaceText); }

Store Store::open(const fs::path& database_path) {
    const fs::path parent = database_path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw Error(ec.message());
    }

    // Loaded before any connection, so a bad key file leaves the database untouched.
    const fs::path key_path = (parent.empty() ? fs::path(".") : parent) / "vault.key";
    auto key = std::make_shared<const VaultKey>(load_or_create_vault_key(key_path));

    // The path's own bytes name the file, so the database lies exactly where the key does.
    const std::string path_text = database_path.native();
    auto pool = storage::retry_within(
        storage::kConnectRetryWindow, storage::kRetryPause,
        storage::is_connect_retryable,
        [&] {
            auto fresh = std::make_shared<db::Pool>(path_text, connection_options(), pool_settings());
            fresh->connect_now();
            return fresh;
        });

    Store store(std::move(pool), std::move(key));
    migrate_with_busy_retry(store);
    return store;
}

}  // namespace pelso
