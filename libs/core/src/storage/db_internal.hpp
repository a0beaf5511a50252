#pragma once

// The SQLite handles behind a connection and a statement, for the store's own code that calls SQLite
// directly (column types, the search tokenizer); the public classes do not hand them out.

#include "pelso/storage/db.hpp"

namespace pelso::db {

struct RawHandles {
    static sqlite3* of(const Connection& conn) { return conn.raw(); }
    static sqlite3_stmt* of(const Statement& st) { return st.raw(); }
};

inline sqlite3* raw_handle(const Connection& conn) { return RawHandles::of(conn); }
inline sqlite3_stmt* raw_handle(const Statement& st) { return RawHandles::of(st); }

}  // namespace pelso::db
