#include "schema_support.hpp"

#include <fstream>
#include <stdexcept>

namespace pelso::test {

void load_sql_fixture(const std::filesystem::path& db_path, const std::string& fixture) {
    // The fixture directory is fixed at build time by PELSO_SOURCE_DIR, so fixtures are found in
    // the source tree whatever the working directory is.
    std::ifstream in(std::string(PELSO_SOURCE_DIR) + "/libs/core/tests/storage/fixtures/" + fixture);
    if (!in) throw std::runtime_error("missing fixture " + fixture);
    // Reads the whole file into one string, so that a single exec runs every statement of the
    // fixture.
    std::string sql{std::istreambuf_iterator<char>(in), {}};
    // The connection is local, so it goes away when the function returns and leaves the file to
    // the caller.
    db::Connection c(db_path.string(), {});
    c.exec(sql);
}

std::vector<ColumnInfo> table_columns(db::Connection& c, const std::string& table) {
    std::vector<ColumnInfo> out;
    // table_info yields one row per column in declaration order. pk is the column's 1-based place
    // in the primary key, or 0 when the column is not in it. A NULL default reads as nullopt.
    auto st = c.prepare_uncached("PRAGMA table_info(\"" + table + "\")");
    while (st.step())
        out.push_back({st.get<std::string>("name"), st.get<std::string>("type"), st.get<bool>("notnull"),
                       st.get<std::optional<std::string>>("dflt_value"), st.get<int>("pk")});
    return out;
}

std::vector<std::string> object_names(db::Connection& c, const std::string& type) {
    std::vector<std::string> out;
    auto st = c.prepare_uncached("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' "
                                 "ORDER BY name");
    st.bind(1, type);
    while (st.step()) out.push_back(st.get<std::string>("name"));
    return out;
}

std::optional<std::string> object_sql(db::Connection& c, const std::string& name) {
    auto st = c.prepare_uncached("SELECT sql FROM sqlite_master WHERE name = ?");
    st.bind(1, name);
    // No row means there is no object of that name. A row can still carry a NULL sql, which stays
    // nullopt.
    if (!st.step()) return std::nullopt;
    return st.get<std::optional<std::string>>("sql");
}

// Tables come first, in name order. Each is followed by one line per column, such as "  email TEXT
// NOT NULL pk0", and one line per foreign key. After the tables come every index, trigger and view
// with its stored SQL.
std::string describe_schema(db::Connection& c) {
    std::string out;
    for (const auto& table : object_names(c, "table")) {
        out += "table " + table + "\n";
        for (const auto& col : table_columns(c, table))
            out += "  " + col.name + " " + col.type + (col.not_null ? " NOT NULL" : "") +
                   (col.default_value ? " DEFAULT " + *col.default_value : "") + " pk" +
                   std::to_string(col.primary_key) + "\n";
        auto fk = c.prepare_uncached("PRAGMA foreign_key_list(\"" + table + "\")");
        while (fk.step())
            out += "  fk " + fk.get<std::string>("from") + " -> " + fk.get<std::string>("table") + "(" +
                   fk.get<std::string>("to") + ") delete " + fk.get<std::string>("on_delete") + " update " +
                   fk.get<std::string>("on_update") + "\n";
    }
    for (const auto& type : {"index", "trigger", "view"})
        for (const auto& name : object_names(c, type))
            out += std::string(type) + " " + name + ": " + object_sql(c, name).value_or("") + "\n";
    return out;
}

std::map<std::string, std::string> app_meta(db::Connection& c) {
    std::map<std::string, std::string> out;
    auto st = c.prepare_uncached("SELECT key, value FROM app_meta");
    while (st.step()) out[st.get<std::string>("key")] = st.get<std::string>("value");
    return out;
}

std::int64_t count_rows(db::Connection& c, const std::string& table) {
    // A query that returned no value gives -1, which can never be mistaken for a real count of
    // zero.
    return c.query_int64("SELECT count(*) FROM \"" + table + "\"").value_or(-1);
}

}  // namespace pelso::test
