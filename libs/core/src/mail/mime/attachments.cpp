/*
 * Decides which MIME parts count as attachments, finds them in document order with their section
 * paths, and derives their names, ids and a risk flag. attachment_part_paths walks the part tree
 * using is_attachment_part, which itself asks supplied_attachment_name whether a part carries a
 * name. Names come first from the raw Content-Disposition and Content-Type headers:
 * raw_parameter_value re-splits a header, picks the wanted parameter or its starred and numbered
 * forms, and reparses only those pieces with parse_complete_message. safe_attachment_filename then
 * reduces any supplied name to one bounded path component without control or reserved characters.
 */
#include "pelso/mail/mime/attachments.hpp"

#include "pelso/support/text.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/support/error.hpp"

#include <array>

namespace pelso::mime {

namespace {

bool is_text_type(std::string_view type) { return type == "text/plain" || type == "text/html"; }

bool is_disposition_attachment(const ParsedPart& part) {
    return part.content_disposition && text::iequals(part.content_disposition->type, "attachment");
}

// Rejects a value in which any '%' lacks two following hex digits, such as "a%2" or "%zz", so
// malformed percent-encoded pieces are never offered to the parser.
bool well_formed_percent(std::string_view v) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] == '%' && (i + 2 >= v.size() || !text::is_ascii_hex_digit(v[i + 1]) || !text::is_ascii_hex_digit(v[i + 2]))) return false;
    return true;
}

// Splits at ';' outside double quotes; inside quotes a backslash makes the next character ordinary.
std::vector<std::string_view> split_segments(std::string_view s) {
    std::vector<std::string_view> out;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Skipping the escaped character keeps an escaped quote from ending the quoted run. The
        // first segment is the header's main value before any parameter.
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(s.substr(std::min(start, s.size())));
    return out;
}

std::string_view strip_quotes(std::string_view v) {
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return v;
}

// True for C0 controls, DEL and C1 controls, the listed filename-reserved characters and code
// points, and anything text::is_bidi_control accepts. Slashes are not listed because
// safe_attachment_filename has already cut the name at the last one.
bool is_removed_char(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    switch (cp) {
        case '"':
        case '*':
        case ':':
        case '<':
        case '>':
        case '?':
        case '|':
        case 0x200E:
        case 0x200F: return true;
        default: break;
    }
    return text::is_bidi_control(cp);
}

// Trims white space and dots from both ends until neither is left there, so a name of dots and
// spaces alone ends up empty and no name keeps a leading dot.
std::string_view trim_name(std::string_view s) {
    // Each round can expose more to strip: " . x" trims to ". x", then loses its dot to become "
    // x", and the next round gives "x".
    while (true) {
        std::string_view before = s;
        s = text::trim(s);
        while (!s.empty() && s.front() == '.') s.remove_prefix(1);
        while (!s.empty() && s.back() == '.') s.remove_suffix(1);
        if (s.size() == before.size()) return s;
    }
}

std::optional<std::string> non_blank(std::optional<std::string> v) {
    if (v && !text::is_blank(*v)) return v;
    return std::nullopt;
}

}  // namespace

// Joins the 1-based child numbers with dots, so {2, 1} gives "2.1"; the root part's empty path
// gives "root".
std::string section_name(const PartPath& path) {
    if (path.empty()) return "root";
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out.push_back('.');
        out += std::to_string(path[i]);
    }
    return out;
}

// A message id "m1" and path {2, 1} give "m1:mime-v1:2.1", so the id depends on the part's
// position in the tree.
std::string mime_attachment_id(std::string_view message_id, const PartPath& path) {
    std::string id(message_id);
    id += ":mime-v1:";
    id += section_name(path);
    return id;
}

// A multipart counts only with an attachment disposition or a supplied name. Message parts and
// binary kinds always count, and so does a Text or Html kind whose type is neither text/plain nor
// text/html. Otherwise an attachment disposition counts, and a plain or HTML text part counts only
// when it is named.
bool is_attachment_part(const ParsedMessage& message, const ParsedPart& part) {
    auto named = [&] { return supplied_attachment_name(message, part).has_value(); };
    if (part.kind == BodyKind::Multipart) return is_disposition_attachment(part) || named();
    const std::string type = mime_type(part);
    if (part.kind == BodyKind::Message || type == "message/rfc822" || type == "message/global" ||
        type == "message/news")
        return true;
    if (part.kind == BodyKind::Binary || part.kind == BodyKind::InlineBinary) return true;
    const bool text_type = is_text_type(type);
    if ((part.kind == BodyKind::Text || part.kind == BodyKind::Html) && !text_type) return true;
    if (is_disposition_attachment(part)) return true;
    return text_type && named();
}

std::vector<std::pair<PartIndex, PartPath>> attachment_part_paths(const ParsedMessage& message) {
    std::vector<std::pair<PartIndex, PartPath>> out;
    // Depth-first walk with an explicit stack, starting at root index 0 with an empty path.
    // Children are pushed last-first so they pop in document order, and each child's path appends
    // its 1-based position.
    std::vector<std::pair<PartIndex, PartPath>> stack{{0, {}}};
    while (!stack.empty()) {
        auto [index, path] = std::move(stack.back());
        stack.pop_back();
        if (index >= message.parts.size()) continue;
        const ParsedPart& part = message.parts[index];
        // An attachment part is taken whole and its children are not visited, so a named multipart
        // yields one entry rather than its inner parts.
        if (is_attachment_part(message, part)) {
            out.emplace_back(index, std::move(path));
            continue;
        }
        if (part.kind != BodyKind::Multipart) continue;
        for (std::size_t k = part.children.size(); k-- > 0;) {
            PartPath child = path;
            child.push_back(static_cast<std::uint32_t>(k + 1));
            stack.emplace_back(part.children[k], std::move(child));
        }
    }
    return out;
}

// Segments without '=' are dropped. The name is lowercased and the value stripped of surrounding
// quotes, while raw keeps the trimmed segment text for reparsing.
void push_mime_parameter(std::vector<MimeParameter>& params, std::string_view segment) {
    std::string_view trimmed = text::trim(segment);
    auto eq = trimmed.find('=');
    if (eq == std::string_view::npos) return;
    MimeParameter p;
    p.name = text::ascii_lowercase(text::trim(trimmed.substr(0, eq)));
    p.value = std::string(strip_quotes(text::trim(trimmed.substr(eq + 1))));
    p.raw = std::string(trimmed);
    params.push_back(std::move(p));
}

std::optional<std::string> raw_parameter_value(const std::vector<HeaderField>& headers,
                                               std::string_view header_name, std::string_view header_text,
                                               std::string_view default_value, std::string_view parameter,
                                               bool extended) {
    const HeaderField* header = nullptr;
    for (const auto& h : headers)
        if (text::iequals(h.name, header_name)) {
            header = &h;
            break;
        }
    // Only the first header with this name is used, and a raw value that is not valid UTF-8 gives
    // no result.
    if (!header || !text::is_valid_utf8(header->raw_value)) return std::nullopt;

    std::vector<MimeParameter> params;
    auto segments = split_segments(header->raw_value);
    for (std::size_t i = 1; i < segments.size(); ++i) push_mime_parameter(params, segments[i]);

    std::vector<std::string_view> pieces;
    // In extended mode a single well-formed "name*" parameter is preferred. Only when there is
    // none are all continuation pieces such as "filename*0" or "filename*1*" collected, in header
    // order. Plain mode takes the first exact name match.
    if (extended) {
        const std::string star = std::string(parameter) + "*";
        for (const auto& p : params)
            if (p.name == star && well_formed_percent(p.value)) {
                pieces.push_back(p.raw);
                break;
            }
        if (pieces.empty()) {
            for (const auto& p : params) {
                bool numbered = p.name.size() > star.size() && p.name.compare(0, star.size(), star) == 0 &&
                                p.name[star.size()] >= '0' && p.name[star.size()] <= '9';
                if (numbered && well_formed_percent(p.value)) pieces.push_back(p.raw);
            }
        }
    } else {
        for (const auto& p : params)
            if (p.name == parameter) {
                pieces.push_back(p.raw);
                break;
            }
    }
    if (pieces.empty()) return std::nullopt;

    // Rebuilds a minimal header block, such as "Content-Disposition: attachment; filename*=..."
    // followed by an empty line, so the full parser interprets only the chosen pieces; a parse
    // Error yields no value.
    std::string block(header_text);
    block.append(": ").append(default_value);
    for (auto piece : pieces) block.append("; ").append(piece);
    block.append("\r\n\r\n");
    std::optional<ParsedMessage> parsed;
    try {
        parsed = parse_complete_message(block);
    } catch (const Error&) {
        return std::nullopt;
    }
    const ParsedPart& root = parsed->root();
    // header_name chooses which parsed field is read, while header_text is only the label written
    // into the synthetic block.
    const auto& value = text::iequals(header_name, "Content-Disposition") ? root.content_disposition : root.content_type;
    if (!value) return std::nullopt;
    const std::string* attribute = mime_attribute(*value, parameter);
    if (!attribute || text::is_blank(*attribute)) return std::nullopt;
    return *attribute;
}

// Tries, in order, the Content-Disposition filename in extended then plain form, then the
// Content-Type name in the same two forms, and finally the attributes already parsed on the part.
// The first non-blank value wins, and the message argument is unused.
std::optional<std::string> supplied_attachment_name(const ParsedMessage&, const ParsedPart& part) {
    for (bool extended : {true, false})
        if (auto v = non_blank(raw_parameter_value(part.headers, "Content-Disposition", "Content-Disposition",
                                                   "attachment", "filename", extended)))
            return v;
    for (bool extended : {true, false})
        if (auto v = non_blank(raw_parameter_value(part.headers, "Content-Type", "Content-Type",
                                                   "application/octet-stream", "name", extended)))
            return v;
    const std::string* own = nullptr;
    if (part.content_disposition) own = mime_attribute(*part.content_disposition, "filename");
    if (!own && part.content_type) own = mime_attribute(*part.content_type, "name");
    if (own && !text::is_blank(*own)) return *own;
    return std::nullopt;
}

std::string safe_attachment_filename(std::string_view name, std::size_t position) {
    // Keeps only the text after the last '/' or '\\', so "dir\\a.txt" becomes "a.txt".
    auto cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);

    std::string filtered;
    filtered.reserve(name.size());
    std::size_t pos = 0;
    while (pos < name.size()) {
        char32_t cp = text::next_code_point_lossy(name, pos);
        if (!is_removed_char(cp)) text::append_utf8(filtered, cp);
    }
    std::string result(trim_name(filtered));
    if (result.empty()) result = "attachment";

    // For an over-long name the extension from the last dot is kept when it is shorter than the
    // limit, and the stem is cut at a code point boundary so that stem and extension fit together.
    // With a four-byte ".pdf", at most max_attachment_filename_bytes minus four bytes of stem
    // remain, and a character that would cross that budget is dropped whole.
    if (result.size() > max_attachment_filename_bytes) {
        std::string extension;
        if (auto dot = result.rfind('.'); dot != std::string::npos) extension = result.substr(dot);
        if (extension.size() >= max_attachment_filename_bytes) extension.clear();
        std::size_t budget = max_attachment_filename_bytes - extension.size();
        std::size_t keep = 0;
        std::size_t p = 0;
        while (p < result.size()) {
            std::size_t next = p;
            text::next_code_point_lossy(result, next);
            if (next > budget) break;
            keep = p = next;
        }
        result = result.substr(0, keep) + extension;
        result = std::string(trim_name(result));
        // Trimming can empty the result when only dots or spaces survived the cut, and the
        // fallback then uses the 1-based position to keep such names distinct.
        if (result.empty()) result = "attachment-" + std::to_string(position + 1);
    }
    return result;
}

bool is_potentially_unsafe(std::string_view filename, std::string_view mime_type) {
    static constexpr std::array<std::string_view, 14> extensions = {
        "js", "sh", "app", "bat", "cmd", "com", "exe", "jse", "msi", "ps1", "vbs", "wsf", "scpt", "command"};
    auto dot = filename.rfind('.');
    // With no dot the whole filename is compared, so a file named "exe" is flagged as well. The
    // MIME type comparisons below are exact and case-sensitive.
    std::string ext = text::ascii_lowercase(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
    for (auto e : extensions)
        if (ext == e) return true;
    return mime_type == "application/x-sh" || mime_type == "application/x-apple-diskimage" ||
           mime_type == "application/x-msdownload";
}

}  // namespace pelso::mime
