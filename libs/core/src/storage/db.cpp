/*
 * Wraps the SQLite C API in four classes. Connection opens a database, sets its options and keeps
 * prepared statements cached by their SQL text. Statement binds, steps and reads columns, and on
 * destruction hands a cached handle back to its Connection, which must outlive it. Transaction
 * opens a transaction and rolls it back if it is neither committed nor rolled back. Pool holds a
 * single connection: one Lease at a time has it, waiters queue in order, and a connection that is
 * too old, idle too long or fails a probe is replaced. Every SQLite failure becomes an Error whose
 * kind comes from the result code.
 */
#include "pelso/storage/db.hpp"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <stdexcept>

namespace pelso::db {

namespace {

// What a result code says about the failure. SQLITE_LOCKED ("database table is locked") is a conflict
// inside one connection, not another process holding the file, so waiting does not help it.
ErrorKind kind_of_result(int rc) {
    // Masks to the primary result code, so an extended code such as SQLITE_BUSY_SNAPSHOT still
    // maps to busy.
    switch (rc & 0xFF) {
        case SQLITE_BUSY: return ErrorKind::busy;
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT: return ErrorKind::io;
        case SQLITE_INTERRUPT: return ErrorKind::cancelled;
        default: return ErrorKind::other;
    }
}

// SQLite's own text (trigger messages and the like reach the caller unchanged), with the kind its
// result code gives.
Error sqlite_error(std::string message, int rc) { return Error(std::move(message), kind_of_result(rc)); }

[[noreturn]] void throw_sqlite(sqlite3* db, int rc) {
    // Without a connection handle, only the generic text for the code is available.
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw sqlite_error(msg ? msg : sqlite3_errstr(rc), rc);
}

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(Connection* conn, sqlite3_stmt* stmt, bool cached) : conn_(conn), stmt_(stmt), cached_(cached) {}

// The source's handle is nulled so only one destructor releases it.
Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), cached_(other.cached_), names_(std::move(other.names_)) {
    other.stmt_ = nullptr;
}

// A cached handle goes back to the connection for reuse; an uncached one is finalized.
Statement::~Statement() {
    if (!stmt_) return;
    if (cached_)
        conn_->release(stmt_);
    else
        sqlite3_finalize(stmt_);
}

// Uses the connection's most recent error code.
void Statement::fail() const { throw_sqlite(sqlite3_db_handle(stmt_), sqlite3_errcode(sqlite3_db_handle(stmt_))); }

Statement& Statement::bind(int index, std::nullptr_t) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail();
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail();
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail();
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the bind; the
    // same holds for bind_blob.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        fail();
    return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
    if (sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT) != SQLITE_OK) fail();
    return *this;
}

// True for each row, false at the end. On an error the statement is reset before throwing so a
// cached handle is left reusable.
bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Reset so the error does not linger on a cached statement; the message survives in the Error.
    std::string msg = sqlite3_errmsg(sqlite3_db_handle(stmt_));
    sqlite3_reset(stmt_);
    throw sqlite_error(std::move(msg), rc);
}

// Steps through every row and discards it, then returns the rows changed by the connection's
// latest INSERT, UPDATE or DELETE.
std::int64_t Statement::run() {
    while (step()) {
    }
    return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

// Clears both the step state and the bound values, so the next use starts with all parameters
// NULL.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// The name map is built on the first lookup and reused after that; with duplicate column names the
// first index wins. An unknown name throws.
int Statement::column_index(std::string_view name) const {
    if (names_.empty()) {
        int n = sqlite3_column_count(stmt_);
        for (int i = 0; i < n; ++i) names_.emplace(sqlite3_column_name(stmt_, i), i);
    }
    auto it = names_.find(name);
    if (it == names_.end()) throw Error("no column named " + std::string(name));
    return it->second;
}

std::string_view Statement::column_name(int index) const { return sqlite3_column_name(stmt_, index); }

bool Statement::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

bool Statement::is_integer(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_INTEGER; }

std::int64_t Statement::get_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::get_double(int index) const { return sqlite3_column_double(stmt_, index); }

// NULL gives an empty string. The text pointer is fetched before the byte count, and the length
// comes from the count, so embedded zero bytes are kept.
std::string Statement::get_text(int index) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (!p) return {};
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

// The view points into SQLite's buffer and stays valid only until the next step, reset or type
// conversion on that column.
std::string_view Statement::get_text_view(int index) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (!p) return {};
    return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

// A NULL and a zero-length blob both give an empty vector.
std::vector<std::uint8_t> Statement::get_blob(int index) const {
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    if (!p) return {};
    return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt_, index));
}

template <>
std::string Statement::get<std::string>(int i) const { return get_text(i); }
template <>
std::int64_t Statement::get<std::int64_t>(int i) const { return get_int64(i); }
// The 64-bit value is narrowed by a plain cast.
template <>
int Statement::get<int>(int i) const { return static_cast<int>(get_int64(i)); }
template <>
bool Statement::get<bool>(int i) const { return get_int64(i) != 0; }
template <>
double Statement::get<double>(int i) const { return get_double(i); }
template <>
std::vector<std::uint8_t> Statement::get<std::vector<std::uint8_t>>(int i) const { return get_blob(i); }
// The optional forms tell NULL apart from zero or empty.
template <>
std::optional<std::string> Statement::get<std::optional<std::string>>(int i) const {
    if (is_null(i)) return std::nullopt;
    return get_text(i);
}
template <>
std::optional<std::int64_t> Statement::get<std::optional<std::int64_t>>(int i) const {
    if (is_null(i)) return std::nullopt;
    return get_int64(i);
}
template <>
std::optional<int> Statement::get<std::optional<int>>(int i) const {
    if (is_null(i)) return std::nullopt;
    return static_cast<int>(get_int64(i));
}
template <>
std::optional<bool> Statement::get<std::optional<bool>>(int i) const {
    if (is_null(i)) return std::nullopt;
    return get_int64(i) != 0;
}
template <>
std::optional<double> Statement::get<std::optional<double>>(int i) const {
    if (is_null(i)) return std::nullopt;
    return get_double(i);
}
template <>
std::optional<std::vector<std::uint8_t>> Statement::get<std::optional<std::vector<std::uint8_t>>>(int i) const {
    if (is_null(i)) return std::nullopt;
    return get_blob(i);
}

// ---------------------------------------------------------------- Connection

Connection::Connection(const std::string& path, const Options& options) {
    // NOMUTEX leaves the connection without SQLite's own locking; the pool gives it to one lease
    // at a time. The file is created only when options.create is set.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (options.create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    // A failed open can still allocate a handle, so it is closed here.
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw sqlite_error(std::move(msg), rc);
    }
    // Extended result codes are off, so errors carry primary codes.
    sqlite3_extended_result_codes(db_, 0);
    try {
        // SQLite retries a locked database for up to this many milliseconds before reporting busy.
        sqlite3_busy_timeout(db_, static_cast<int>(options.busy_timeout.count()));
        if (options.foreign_keys) exec("PRAGMA foreign_keys = ON");
        if (options.wal) {
            auto mode = query_text("PRAGMA journal_mode = WAL");
            if (!mode || *mode != "wal") throw Error("could not switch the database to WAL journaling", ErrorKind::io);
        }
    } catch (...) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
    // Read by Pool::fresh_or_kept to enforce the maximum lifetime.
    opened_at_ = std::chrono::steady_clock::now();
}

Connection::~Connection() {
    // Cached statements are finalized before the close, since the database closes only after all
    // its statements do.
    for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
    if (db_) sqlite3_close_v2(db_);
}

void Connection::exec(std::string_view sql) {
    std::string text(sql);
    char* err = nullptr;
    // sqlite3_exec may run several semicolon-separated statements; its message buffer is freed
    // after being copied.
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw sqlite_error(std::move(msg), rc);
    }
}

// Reuses the cached handle for this exact text when it is free. Text not yet cached is prepared as
// persistent and cached, already marked in use.
Statement Connection::prepare(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end() && !it->second.in_use) {
        it->second.in_use = true;
        return Statement(this, it->second.stmt, true);
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
    if (it == cache_.end()) {
        cache_.emplace(std::string(sql), CacheEntry{stmt, true});
        return Statement(this, stmt, true);
    }
    // The cached copy is busy (a nested use of the same text): this one is finalized after use.
    return Statement(this, stmt, false);
}

Statement Connection::prepare_uncached(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
    if (!stmt) throw Error("empty SQL statement");
    return Statement(this, stmt, false);
}

// Resets the handle and clears its bindings, then marks the cache entry free. A handle not found
// in the cache is finalized.
void Connection::release(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (auto& [sql, entry] : cache_) {
        if (entry.stmt == stmt) {
            entry.in_use = false;
            return;
        }
    }
    sqlite3_finalize(stmt);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Autocommit off means a transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::string Connection::error_message() const { return sqlite3_errmsg(db_); }

// The first column of the first row; no row, or a NULL, gives nullopt. query_text works the same
// way.
std::optional<std::int64_t> Connection::query_int64(std::string_view sql) {
    auto st = prepare_uncached(sql);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return st.get_int64(0);
}

std::optional<std::string> Connection::query_text(std::string_view sql) {
    auto st = prepare_uncached(sql);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return st.get_text(0);
}

// ---------------------------------------------------------------- Transaction

Transaction::Transaction(Connection& conn, Kind kind) : conn_(conn) {
    // BEGIN IMMEDIATE takes the write lock at once, so a read followed by a write cannot fail
    // later with busy when the lock is raised; plain BEGIN defers locking.
    conn_.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

// Rollback errors are logged, not thrown, because this runs during unwinding.
Transaction::~Transaction() {
    if (!open_) return;
    try {
        rollback();
    } catch (const std::exception& e) {
        spdlog::warn("rollback failed: {}", e.what());
    }
}

// open_ is cleared only after COMMIT succeeds, so a failed commit still gets rolled back by the
// destructor.
void Transaction::commit() {
    conn_.exec("COMMIT");
    open_ = false;
}

// Cleared first, so a ROLLBACK that throws is not tried again by the destructor.
void Transaction::rollback() {
    open_ = false;
    // SQLite may already have rolled back on its own (for example after SQLITE_FULL).
    if (conn_.in_transaction()) conn_.exec("ROLLBACK");
}

// ---------------------------------------------------------------- Pool

Pool::Pool(std::string path, Connection::Options options, Settings settings)
    : path_(std::move(path)), options_(options), settings_(settings) {}

Pool::~Pool() = default;

Pool::Lease::~Lease() {
    if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

// Drops a connection older than max_lifetime, or one taken from the idle slot after more than
// idle_timeout there; a connection passed straight to a waiter skips the idle check. For example,
// with a five-minute idle_timeout, a connection that sat idle for six minutes is replaced. A kept
// connection must pass SELECT 1; a newly opened one is not probed.
std::unique_ptr<Connection> Pool::fresh_or_kept(std::unique_ptr<Connection> conn, bool was_idle) {
    auto now = std::chrono::steady_clock::now();
    if (conn && (now - conn->opened_at() > settings_.max_lifetime ||
                 (was_idle && now - idle_since_ > settings_.idle_timeout)))
        conn.reset();
    if (conn) {
        // Tested before it is handed out: a broken connection is replaced.
        try {
            conn->exec("SELECT 1");
        } catch (const Error&) {
            conn.reset();
        }
    }
    if (!conn) conn = std::make_unique<Connection>(path_, options_);
    return conn;
}

// The pool has one connection. It is taken directly only when it is free and nobody is queued, so
// a newcomer cannot jump ahead of waiters. Otherwise the caller queues until give_back hands the
// connection over or acquire_timeout passes. Opening or probing happens after the lock is
// released.
Pool::Lease Pool::acquire() {
    auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    std::unique_ptr<Connection> conn;
    bool was_idle = false;
    if (!checked_out_ && waiters_.empty()) {
        checked_out_ = true;
        // idle_ may be null, on first use or after a null give_back; fresh_or_kept then opens a
        // new connection.
        conn = std::move(idle_);
        was_idle = true;
    } else {
        Waiter me;
        waiters_.push_back(&me);
        // The predicate guards against spurious wakeups. me lives on this stack, so on timeout it
        // must leave the queue before the throw.
        bool granted = me.cv.wait_until(lock, start + settings_.acquire_timeout, [&] { return me.has_grant; });
        if (!granted) {
            std::erase(waiters_, &me);
            throw Error("pool timed out while waiting for an open connection", ErrorKind::timeout);
        }
        conn = std::move(me.granted);
    }
    lock.unlock();
    auto waited = std::chrono::steady_clock::now() - start;
    if (waited > settings_.slow_acquire_threshold)
        spdlog::warn("database connection acquisition took {} ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    try {
        conn = fresh_or_kept(std::move(conn), was_idle);
    } catch (...) {
        // Passes the slot on, so the next waiter, or the idle slot, is not left blocked.
        give_back(nullptr);
        throw;
    }
    return Lease(this, std::move(conn));
}

// Rolls back a transaction left open; a connection that cannot roll back is dropped. It then goes
// straight to the oldest waiter, with checked_out_ still true, or else into the idle slot.
void Pool::give_back(std::unique_ptr<Connection> conn) {
    if (conn && conn->in_transaction()) {
        // A transaction left open by a failure must not leak into the next user.
        try {
            conn->exec("ROLLBACK");
        } catch (const Error&) {
            conn.reset();
        }
    }
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) {
        Waiter* next = waiters_.front();
        waiters_.pop_front();
        next->granted = std::move(conn);
        next->has_grant = true;
        next->cv.notify_one();
        return;
    }
    checked_out_ = false;
    idle_ = std::move(conn);
    idle_since_ = std::chrono::steady_clock::now();
}

// Opens and probes the connection now, so open errors surface at once rather than at first use.
void Pool::connect_now() {
    auto lease = acquire();
    (void)lease;
}

}  // namespace pelso::db
