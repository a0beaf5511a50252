#include "output.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pelso::cli {

namespace {

constexpr int kIndent = 2;
constexpr std::string_view kStandIn = "\xEF\xBF\xBD";  // U+FFFD

bool unsafe_on_terminal(char32_t c, bool keep_tabs) {
    if (c == U'\t') return !keep_tabs;
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || text::is_bidi_control(c) || text::is_bidi_mark(c);
}

// The serialiser escapes C0 controls but writes DEL, the C1 controls and the bidirectional overrides
// raw, and a terminal acts on them. Outside strings a document is ASCII, so each of them stands in a
// string, where its \u escape is the same JSON value.
std::string escape_terminal_controls(std::string text) {
    std::string out;
    std::size_t pos = 0;
    std::size_t copied = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        std::optional<char32_t> c = text::next_code_point(text, pos);
        if (!c) {
            ++pos;
            continue;
        }
        if (*c < 0x7F || !unsafe_on_terminal(*c, true)) continue;
        out.append(text, copied, start - copied);
        char escape[16];
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(*c));
        out += escape;
        copied = pos;
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

template <class J>
std::string serialise(const J& value, int indent) {
    try {
        return escape_terminal_controls(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict));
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

std::string terminal_safe(std::string_view text, bool keep_tabs) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        // A run of printable ASCII is copied as it is; every character in it is safe.
        while (pos < text.size() && text[pos] >= 0x20 && text[pos] < 0x7F) ++pos;
        if (pos > start) {
            out.append(text, start, pos - start);
            continue;
        }
        std::optional<char32_t> c = text::next_code_point(text, pos);
        if (!c) {
            out += kStandIn;
            ++pos;
        } else if (unsafe_on_terminal(*c, keep_tabs)) {
            out += kStandIn;
        } else {
            out.append(text, start, pos - start);
        }
    }
    return out;
}

void print_line(std::string_view line) {
    std::string text = terminal_safe(line, true);
    text += '\n';
    write_stdout(text);
}

}  // namespace pelso::cli
