#include "output.hpp"

#include "pelso/support/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pelso::cli {

namespace {

constexpr int kIndent = 2;

template <class J>
std::string serialise(const J& value, int indent) {
    try {
        return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        // Drop the library's "[json.exception.type_error.316] " prefix.
        std::string what = e.what();
        auto close = what.find("] ");
        if (!what.empty() && what[0] == '[' && close != std::string::npos) what.erase(0, close + 2);
        throw Error(std::move(what));
    }
}

}  // namespace

std::string pretty_json(const json::Json& value) { return serialise(value, kIndent); }
std::string pretty_json(const BuiltObject& value) { return serialise(value, kIndent); }
std::string compact_json(const BuiltObject& value) { return serialise(value, -1); }

void write_stdout(std::string_view text) {
    errno = 0;
    bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    ok = std::fflush(stdout) == 0 && ok;
    if (!ok) {
        int err = errno;
        std::clearerr(stdout);
        throw Error(std::string("failed writing to stdout: ") + (err ? std::strerror(err) : "write error"));
    }
}

void print_value(const json::Json& value, bool /*json_mode*/) { write_stdout(pretty_json(value) + "\n"); }

void print_value(const BuiltObject& value, bool /*json_mode*/) { write_stdout(pretty_json(value) + "\n"); }

void print_compact_line(const BuiltObject& value) { write_stdout(compact_json(value) + "\n"); }

void print_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_stdout(text);
}

}  // namespace pelso::cli
