#pragma once

// A thin RAII layer over the SQLite C API: one connection, prepared statements with typed binding and
// columns read by name, transactions that roll back unless committed, and the one-connection pool.

#include "pelso/support/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace pelso::db {

class Connection;

// One prepared statement. Statements from Connection::prepare are cached by their SQL text and reset
// when this handle goes away; the handle must not outlive its connection.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in SQLite.
    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind_blob(int index, std::span<const std::uint8_t> value);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, nullptr);
    }
    // Binds the arguments to parameters 1, 2, ... in order.
    template <class... A>
    Statement& bind_all(const A&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Runs one step: true when a row is available, false when the statement is done.
    bool step();
    // Runs the statement to its end, ignoring rows; returns the number of rows changed.
    std::int64_t run();
    // Resets for another run with new bindings.
    void reset();

    int column_count() const;
    // Index of a result column by name; throws when the statement has no such column.
    int column_index(std::string_view name) const;
    std::string_view column_name(int index) const;
    bool is_null(int index) const;
    // Whether the value is stored as an integer (not NULL, real, text or blob).
    bool is_integer(int index) const;
    bool is_null(std::string_view name) const { return is_null(column_index(name)); }

    std::int64_t get_int64(int index) const;
    double get_double(int index) const;
    std::string get_text(int index) const;
    // The text without a copy; valid until the next step, reset or read of another type of this column.
    std::string_view get_text_view(int index) const;
    std::vector<std::uint8_t> get_blob(int index) const;

    // Typed access by index or by column name: std::string, std::int64_t, int, bool, double,
    // std::vector<std::uint8_t>, and std::optional of each (NULL reads as nullopt).
    template <class T>
    T get(int index) const;
    template <class T>
    T get(std::string_view name) const {
        return get<T>(column_index(name));
    }

private:
    friend class Connection;
    // The SQLite handle, for the store's own code (storage/db_internal.hpp).
    friend struct RawHandles;
    sqlite3_stmt* raw() const { return stmt_; }
    Statement(Connection* conn, sqlite3_stmt* stmt, bool cached);
    [[noreturn]] void fail() const;

    Connection* conn_;
    sqlite3_stmt* stmt_;
    bool cached_;
    // Looked up by a name's view without making a string of it: rows are read a column name at a time.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    mutable std::unordered_map<std::string, int, NameHash, std::equal_to<>> names_;
};

// One SQLite connection. Errors are thrown as pelso::Error carrying SQLite's own message (for example
// "database is locked", or a trigger's RAISE text), so callers can match the text.
class Connection {
public:
    struct Options {
        bool create = true;
        bool foreign_keys = true;
        bool wal = true;
        std::chrono::milliseconds busy_timeout{10'000};
    };

    Connection(const std::string& path, const Options& options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one or more statements without results.
    void exec(std::string_view sql);
    // A prepared statement, taken from the cache when one with the same text is idle.
    Statement prepare(std::string_view sql);
    // A statement outside the cache (for one-off or dynamically built SQL).
    Statement prepare_uncached(std::string_view sql);

    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;
    std::string error_message() const;

    // Convenience for single-value queries: the first column of the first row, or nullopt.
    std::optional<std::int64_t> query_int64(std::string_view sql);
    std::optional<std::string> query_text(std::string_view sql);

    std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

private:
    friend class Statement;
    friend struct RawHandles;
    sqlite3* raw() const { return db_; }
    void release(sqlite3_stmt* stmt);

    sqlite3* db_ = nullptr;
    std::chrono::steady_clock::time_point opened_at_;
    struct CacheEntry {
        sqlite3_stmt* stmt;
        bool in_use;
    };
    std::unordered_map<std::string, CacheEntry> cache_;
};

// A transaction on a connection: rolled back when destroyed before commit().
class Transaction {
public:
    enum class Kind { Deferred, Immediate };

    explicit Transaction(Connection& conn, Kind kind = Kind::Deferred);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();
    void rollback();
    Connection& connection() const { return conn_; }
    Connection* operator->() const { return &conn_; }

private:
    Connection& conn_;
    bool open_ = true;
};

// The pool of at most one connection: waiters are served in arrival order; a connection is replaced
// when it idled too long or lived too long, and tested before it is handed out.
class Pool {
public:
    struct Settings {
        std::chrono::milliseconds acquire_timeout{30'000};
        std::chrono::milliseconds slow_acquire_threshold{2'000};
        std::chrono::milliseconds idle_timeout{600'000};
        std::chrono::milliseconds max_lifetime{1'800'000};
    };

    Pool(std::string path, Connection::Options options, Settings settings);
    Pool(std::string path, Connection::Options options) : Pool(std::move(path), options, Settings{}) {}
    ~Pool();

    class Lease {
    public:
        Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) { other.pool_ = nullptr; }
        Lease(const Lease&) = delete;
        ~Lease();
        Connection& operator*() const { return *conn_; }
        Connection* operator->() const { return conn_.get(); }
        Connection& get() const { return *conn_; }

    private:
        friend class Pool;
        Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
        Pool* pool_;
        std::unique_ptr<Connection> conn_;
    };

    // Waits for the connection (opening it when there is none); fails after the acquire timeout with
    // "pool timed out while waiting for an open connection".
    Lease acquire();
    // Opens and tests a connection now, so that opening errors surface at once.
    void connect_now();

    const std::string& path() const { return path_; }

private:
    void give_back(std::unique_ptr<Connection> conn);
    std::unique_ptr<Connection> fresh_or_kept(std::unique_ptr<Connection> conn, bool was_idle);

    std::string path_;
    Connection::Options options_;
    Settings settings_;
    std::mutex mutex_;
    struct Waiter {
        std::condition_variable cv;
        std::unique_ptr<Connection> granted;
        bool has_grant = false;
    };
    std::deque<Waiter*> waiters_;
    bool checked_out_ = false;
    std::unique_ptr<Connection> idle_;
    std::chrono::steady_clock::time_point idle_since_;
};

}  // namespace pelso::db
