/*
 * Runs cheap size and structure checks over a raw message before full parsing and reports the
 * first budget it breaks as a MimeBudgetError. preflight_raw_message checks the total size and the
 * length up to the first empty line, then feeds each line to preflight_mime_part_count, which
 * updates a PreflightScanState that alternates between reading part headers and scanning bodies.
 * In headers it gathers Content-Type fields, including folded lines, and record_mime_boundary adds
 * any multipart boundary to the known set. In bodies, lines that open a known boundary are
 * counted, and lines that close one retire it. Flags set on the state become errors once scanning
 * ends.
 */
#include "pelso/mail/mime/budget_preflight.hpp"

#include "pelso/support/text.hpp"
#include <optional>
#include <vector>

namespace pelso::mime_budget {

namespace {

// These are the delimiters for the media type, subtype and parameter name; every other character,
// including quotes, stays part of a token.
bool is_token_end(char c) { return c == ' ' || c == '\t' || c == '/' || c == ';' || c == '='; }

std::size_t token_end(std::string_view s, std::size_t pos) {
    while (pos < s.size() && !is_token_end(s[pos])) ++pos;
    return pos;
}

std::size_t skip_ws(std::string_view s, std::size_t pos) {
    while (pos < s.size() && text::is_ascii_whitespace(s[pos])) ++pos;
    return pos;
}

// Splits at ';' outside double quotes; inside quotes a backslash escapes the next character.
std::vector<std::string_view> split_parameters(std::string_view s) {
    std::vector<std::string_view> out;
    bool quoted = false;
    bool escaped = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // The escape is carried between iterations by a flag, so the character after a backslash
        // inside quotes never toggles quoting or causes a split.
        if (escaped) {
            escaped = false;
        } else if (quoted && c == '\\') {
            escaped = true;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(s.substr(start));
    return out;
}

// The boundary value of one parameter, if it is a boundary parameter that gives one.
std::optional<std::string> boundary_value(std::string_view param) {
    // The parameter name is matched case-insensitively, with optional white space around '='. A
    // quoted value is unescaped, so boundary="a\"b" gives a"b, and an unterminated quote or a
    // trailing backslash gives nothing. An unquoted value runs to the first white space, so
    // boundary=abc def gives abc.
    std::size_t pos = skip_ws(param, 0);
    std::size_t end = token_end(param, pos);
    if (!text::iequals(param.substr(pos, end - pos), "boundary")) return std::nullopt;
    pos = skip_ws(param, end);
    if (pos >= param.size() || param[pos] != '=') return std::nullopt;
    pos = skip_ws(param, pos + 1);
    std::string value;
    if (pos < param.size() && param[pos] == '"') {
        for (std::size_t i = pos + 1; i < param.size(); ++i) {
            char c = param[i];
            if (c == '\\') {
                if (i + 1 >= param.size()) return std::nullopt;
                value.push_back(param[++i]);
            } else if (c == '"') {
                return value;
            } else {
                value.push_back(c);
            }
        }
        return std::nullopt;
    }
    std::size_t stop = pos;
    while (stop < param.size() && !text::is_ascii_whitespace(param[stop])) ++stop;
    return std::string(param.substr(pos, stop - pos));
}

// Calls `f(line)` for every line, stopping early when it returns false. Lines end at LF, CR LF or a
// lone CR; a final unterminated piece is a line when it is not empty.
template <class F>
void for_each_line(std::string_view raw, F&& f) {
    std::size_t pos = 0;
    const std::size_t n = raw.size();
    while (pos < n) {
        std::size_t i = pos;
        const char* data = raw.data();
        while (i < n && data[i] != '\n' && data[i] != '\r') ++i;
        std::string_view line = raw.substr(pos, i - pos);
        if (i >= n) {
            if (!line.empty()) f(line);
            return;
        }
        std::size_t next = i + 1;
        // CR LF counts as one terminator so it yields no extra empty line: "a\r\n\r\nb" gives "a",
        // "" and "b".
        if (data[i] == '\r' && next < n && data[next] == '\n') ++next;
        if (!f(line)) return;
        pos = next;
    }
}

// Offset of the first empty line, or nullopt when there is none before `limit` bytes.
std::optional<std::size_t> first_empty_line_before(std::string_view raw, std::size_t limit) {
    std::size_t pos = 0;
    const std::size_t n = raw.size();
    // The loop stops once a line would start after limit, so an empty line that starts at or
    // before limit is still found. A line with no terminator ends the search without a result.
    while (pos < n && pos <= limit) {
        std::size_t i = pos;
        while (i < n && raw[i] != '\n' && raw[i] != '\r') ++i;
        // An empty line must be terminated to count; reaching the end of raw is not an empty line.
        if (i == pos && i < n) return pos;
        if (i >= n) return std::nullopt;
        std::size_t next = i + 1;
        if (raw[i] == '\r' && next < n && raw[next] == '\n') ++next;
        pos = next;
    }
    return std::nullopt;
}

}  // namespace

std::string_view code(MimeBudgetError e) {
    switch (e) {
        case MimeBudgetError::RawMessageTooLarge: return "mime_raw_message_too_large";
        case MimeBudgetError::MimeHeadersTooLarge: return "mime_headers_too_large";
        case MimeBudgetError::TooManyMimeParts: return "mime_too_many_parts";
        case MimeBudgetError::MultipartNestingTooDeep: return "mime_multipart_nesting_too_deep";
    }
    // Reached only for values outside the named enumerators.
    return "mime_unknown_budget";
}

std::string_view debug_name(MimeBudgetError e) {
    switch (e) {
        case MimeBudgetError::RawMessageTooLarge: return "RawMessageTooLarge";
        case MimeBudgetError::MimeHeadersTooLarge: return "MimeHeadersTooLarge";
        case MimeBudgetError::TooManyMimeParts: return "TooManyMimeParts";
        case MimeBudgetError::MultipartNestingTooDeep: return "MultipartNestingTooDeep";
    }
    return "Unknown";
}

Error to_error(MimeBudgetError e) { return Error(std::string(code(e))); }

void record_mime_boundary(std::string& collected, BoundarySet& boundaries,
                          bool& overflow) {
    // The guard empties collected on every return path, so each gathered header is examined once
    // and the next header starts afresh.
    struct Clear {
        std::string& s;
        ~Clear() { s.clear(); }
    } clear{collected};

    std::string_view text = collected;
    auto colon = text.find(':');
    // Expects the gathered "Content-Type: multipart/sub; ..." text, and ignores anything that is
    // not multipart, lacks a subtype or lacks parameters.
    if (text.empty() || colon == std::string_view::npos) return;
    std::string_view value = text::trim_ascii_whitespace(text.substr(colon + 1));
    if (value.empty()) return;

    std::size_t end = token_end(value, 0);
    if (!text::iequals(value.substr(0, end), "multipart")) return;
    std::size_t pos = skip_ws(value, end);
    if (pos >= value.size() || value[pos] != '/') return;
    pos = skip_ws(value, pos + 1);
    std::size_t sub_end = token_end(value, pos);
    if (sub_end == pos) return;
    auto semi = value.find(';', sub_end);
    if (semi == std::string_view::npos) return;

    // Only the first boundary parameter counts: the loop returns after it even when the value is
    // empty or longer than max_boundary_bytes and so is not recorded. The overflow flag is raised
    // once the set grows past max_known_boundaries.
    for (std::string_view param : split_parameters(value.substr(semi + 1))) {
        auto v = boundary_value(param);
        if (!v) continue;
        if (!v->empty() && v->size() <= max_boundary_bytes) {
            boundaries.insert(std::move(*v));
            if (boundaries.size() > max_known_boundaries) overflow = true;
        }
        return;
    }
}

void preflight_mime_part_count(std::string_view line, PreflightScanState& state) {
    if (state.in_header_block) {
        // The empty line ends the part's headers, so a Content-Type still being gathered is
        // recorded before body scanning resumes.
        if (line.empty()) {
            record_mime_boundary(state.collected, state.boundaries, state.boundary_overflow);
            state.collecting_content_type = false;
            state.in_header_block = false;
            return;
        }
        // A folded line extends only a Content-Type being gathered, joined by one space. Growth
        // past max_header_bytes sets header_size_exceeded instead of appending, and folded lines
        // of other headers are ignored.
        if ((line.front() == ' ' || line.front() == '\t') && state.collecting_content_type) {
            std::string_view trimmed = text::trim_ascii_whitespace(line);
            if (state.collected.size() + 1 + trimmed.size() <= max_header_bytes) {
                state.collected.push_back(' ');
                state.collected.append(trimmed);
            } else {
                state.header_size_exceeded = true;
            }
            return;
        }
        // A new header field finishes the previous one, so a gathered Content-Type is recorded
        // before its successor is looked at.
        record_mime_boundary(state.collected, state.boundaries, state.boundary_overflow);
        if (line.size() >= 13 && text::iequals(line.substr(0, 13), "content-type:")) {
            state.collecting_content_type = true;
            state.collected.assign(line);
        } else {
            state.collecting_content_type = false;
        }
        return;
    }

    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // After trailing blanks are stripped, a body line matters only when it starts with "--".
    if (line.size() < 2 || line[0] != '-' || line[1] != '-') return;
    std::string_view rest = line.substr(2);
    // A line "--b" for a known boundary b opens a part and is counted. Past max_delimiter_lines
    // the overflow is flagged and header reading is not entered.
    if (!state.boundaries.empty() && state.boundaries.find(rest) != state.boundaries.end()) {
        ++state.delimiter_lines;
        if (state.delimiter_lines > max_delimiter_lines) {
            state.delimiter_overflow = true;
        } else {
            state.in_header_block = true;
            state.collecting_content_type = false;
            state.collected.clear();
        }
        return;
    }
    // A closing line "--b--" retires b, so later "--b" lines are no longer counted. Here "b--" on
    // its own was not a known boundary, and the middle slice gives "b".
    if (line.size() >= 4 && line.substr(line.size() - 2) == "--" && !state.boundaries.empty())
        if (auto it = state.boundaries.find(line.substr(2, line.size() - 4)); it != state.boundaries.end())
            state.boundaries.erase(it);
}

std::variant<PreflightSizes, MimeBudgetError> preflight_raw_message(std::string_view raw) {
    // The checks run in order: total size, then header length, then the line scan, and the first
    // failure is returned.
    if (raw.size() > max_raw_message_bytes) return MimeBudgetError::RawMessageTooLarge;
    auto blank = first_empty_line_before(raw, max_header_bytes);
    // With no empty line found in range, the whole message counts as header, so a message larger
    // than max_header_bytes with no early empty line fails here.
    std::size_t header_length = blank ? *blank : raw.size();
    if (header_length > max_header_bytes) return MimeBudgetError::MimeHeadersTooLarge;

    PreflightScanState state;
    for_each_line(raw, [&](std::string_view line) {
        preflight_mime_part_count(line, state);
        // Returning false stops for_each_line once the state reports failure.
        return !state.failed();
    });
    if (state.header_size_exceeded) return MimeBudgetError::MimeHeadersTooLarge;
    if (state.boundary_overflow || state.delimiter_overflow) return MimeBudgetError::TooManyMimeParts;
    return PreflightSizes{raw.size(), header_length};
}

}  // namespace pelso::mime_budget
