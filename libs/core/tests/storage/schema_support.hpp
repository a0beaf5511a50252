#pragma once

// Reading a database's layout back, for tests that compare it with the expected one.

#include "pelso/storage/db.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelso::test {

struct ColumnInfo {
    std::string name;
    std::string type;
    bool not_null = false;
    std::optional<std::string> default_value;
    int primary_key = 0;
    bool operator==(const ColumnInfo&) const = default;
};

// Creates the database at `db_path` from an SQL file of tests/storage/fixtures.
void load_sql_fixture(const std::filesystem::path& db_path, const std::string& fixture);

std::vector<ColumnInfo> table_columns(db::Connection& c, const std::string& table);
// Names of the objects of one type ("table", "index", "trigger", "view"), SQLite's own indexes left out.
std::vector<std::string> object_names(db::Connection& c, const std::string& type);
std::optional<std::string> object_sql(db::Connection& c, const std::string& name);
// Every table with its columns, foreign keys and indexes, and every trigger's SQL, as one text.
std::string describe_schema(db::Connection& c);
std::map<std::string, std::string> app_meta(db::Connection& c);
std::int64_t count_rows(db::Connection& c, const std::string& table);

}  // namespace pelso::test
