/*
 * Implements the strict column readers. Each one finds the column by name and checks SQLite's
 * storage type for the current row's value against the type it reads. It then returns the value,
 * returns nullopt for NULL in an optional reader, or throws. Times are read as text and parsed
 * afterwards.
 */
#include "storage/row_values.hpp"
#include "storage/db_internal.hpp"

#include <sqlite3.h>

namespace pelso::storage_detail {

namespace {

// Used only for error messages. Any code other than the four value types prints as NULL.
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

// The column's index when it holds a value of `expected` type (or REAL/INTEGER for numbers), nullopt
// for NULL; anything else fails.
std::optional<int> typed_index(const db::Statement& row, std::string_view column, int expected) {
    int i = row.column_index(column);
    int type = sqlite3_column_type(db::raw_handle(row), i);
    if (type == SQLITE_NULL) return std::nullopt;
    // An INTEGER is accepted where REAL is expected, so a confidence stored as 1 passes
    // optional_real. The reverse, a REAL read through an INTEGER reader, throws.
    bool numeric_ok = expected == SQLITE_FLOAT && type == SQLITE_INTEGER;
    if (type != expected && !numeric_ok)
        throw Error("mismatched types in column `" + std::string(column) + "`: expected " + type_name(expected) +
                    ", found " + type_name(type));
    return i;
}

int required_index(const db::Statement& row, std::string_view column, int expected) {
    auto i = typed_index(row, column, expected);
    // The required readers turn the nullopt that typed_index gives for NULL into an error.
    if (!i) throw Error("unexpected null in column `" + std::string(column) + "`");
    return *i;
}

}  // namespace

std::string required_text(const db::Statement& row, std::string_view column) {
    return row.get_text(required_index(row, column, SQLITE_TEXT));
}

std::optional<std::string> optional_text(const db::Statement& row, std::string_view column) {
    auto i = typed_index(row, column, SQLITE_TEXT);
    if (!i) return std::nullopt;
    return row.get_text(*i);
}

std::int64_t required_int64(const db::Statement& row, std::string_view column) {
    return row.get_int64(required_index(row, column, SQLITE_INTEGER));
}

std::optional<std::int64_t> optional_int64(const db::Statement& row, std::string_view column) {
    auto i = typed_index(row, column, SQLITE_INTEGER);
    if (!i) return std::nullopt;
    return row.get_int64(*i);
}

// Any nonzero integer is true. A REAL, TEXT or NULL value throws instead of converting.
bool required_bool(const db::Statement& row, std::string_view column) { return required_int64(row, column) != 0; }

std::optional<double> optional_real(const db::Statement& row, std::string_view column) {
    auto i = typed_index(row, column, SQLITE_FLOAT);
    if (!i) return std::nullopt;
    return row.get_double(*i);
}

Timestamp required_time(const db::Statement& row, std::string_view column) {
    auto text = required_text(row, column);
    auto t = parse_rfc3339(text);
    // Text that does not parse throws, and the message includes the stored text.
    if (!t) throw Error("invalid date and time in column `" + std::string(column) + "`: " + text);
    return *t;
}

}  // namespace pelso::storage_detail
