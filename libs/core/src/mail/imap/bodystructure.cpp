/*
 * Turns an IMAP BODYSTRUCTURE value into a MimePart tree and builds the commands and header text
 * used to fetch single parts. parse_bodystructure_response checks the response's joined size
 * first. bodystructure_part then bounds the value count and depth before PartBuilder walks the
 * value recursively, numbering children by position into each part's path. Parameters go through
 * bodystructure_params, which decodes RFC 2231 and encoded-word file names and marks those that
 * cannot be decoded. mime_part_headers turns a part back into header text without letting server
 * strings break the header lines.
 */
#include "pelso/mail/imap/bodystructure.hpp"

#include "mail/imap/text.hpp"
#include "pelso/support/text.hpp"
#include "pelso/mail/mime/attachments.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/support/base64.hpp"
#include "pelso/support/error.hpp"

#include <limits>

namespace pelso::imap {

namespace {

constexpr std::string_view kMalformed = "IMAP BODYSTRUCTURE is malformed";

// Budget errors carry a short code as their message, while protocol errors carry a sentence.
Error budget(std::string code) { return Error(std::move(code), ErrorKind::budget); }
Error protocol(std::string message) { return Error(std::move(message), ErrorKind::protocol); }

// Covers the C0 controls and DEL through the C1 range 0x80 to 0x9F.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Valid UTF-8 without control characters.
bool clean_text(std::string_view s) {
    if (!text::is_valid_utf8(s)) return false;
    std::size_t pos = 0;
    while (pos < s.size())
        if (is_control(text::next_code_point_lossy(s, pos))) return false;
    return true;
}

// The text of a string value as the structure means it: a literal's bytes read as UTF-8, invalid
// sequences replaced.
std::string text_of(const ImapValue& value) {
    return value.kind == ImapValue::Kind::Literal ? text::utf8_lossy(value.text) : value.text;
}

// An atom that is not NIL, a quoted string or a literal.
bool is_text_value(const ImapValue* value) { return value && value->has_text(); }

// Backslash-escapes only backslash and double quote, for text placed between double quotes: a"b
// becomes a\"b.
std::string escape_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The length the response has as one text: lines joined by a space, each literal written as a quoted
// string in place of its announcement.
std::size_t joined_length(const ImapResponse& response) {
    // Counts one joining space between each pair of lines.
    std::size_t total = response.lines.empty() ? 0 : response.lines.size() - 1;
    for (const auto& line : response.lines) {
        total += line.size();
        if (literal_length(line)) {
            std::string_view l = line;
            while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
            // Subtracts the literal's announcement, from its { to the end of the line (3 bytes for
            // {5}), because the literal's quoted form is counted below in its place.
            total -= l.size() - l.rfind('{');
        }
    }
    for (const auto& literal : response.literals) {
        std::string lossy = text::utf8_lossy(literal.data);
        // Counts the literal as it would be written quoted: ab"cd counts 6 bytes after escaping
        // plus 2 quotes, 8 in all.
        total += escape_quoted(lossy).size() + 2;
    }
    return total;
}

// Values and nesting of one structure value, without recursion.
void check_value_bounds(const ImapValue& root) {
    std::size_t count = 0;
    std::vector<std::pair<const ImapValue*, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        // Counts every value, lists included, so a flat list of many atoms is caught as well as
        // deep nesting; either breach is reported as malformed.
        if (depth > kMaxBodystructureValueDepth || ++count > kMaxBodystructureValues) throw protocol(std::string(kMalformed));
        for (const auto& item : value->items) pending.emplace_back(&item, depth + 1);
    }
}

// An RFC 2231 single-segment value: "charset''percent-encoded" decoded to UTF-8.
std::optional<std::string> decode_extended_value(std::string_view value) {
    // The charset and language before '' are skipped, not used, so the bytes must decode to valid
    // UTF-8 whatever charset was named: "utf-8''a%20b" gives "a b".
    if (std::size_t quotes = value.find("''"); quotes != std::string_view::npos) value = value.substr(quotes + 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out.push_back(value[i]);
            continue;
        }
        // A % needs two hex digits after it; a trailing "%4" makes the whole value undecodable.
        if (i + 2 >= value.size() || !text::is_ascii_hex_digit(value[i + 1]) || !text::is_ascii_hex_digit(value[i + 2])) return std::nullopt;
        out.push_back(static_cast<char>(text::hex_digit_value(value[i + 1]) * 16 + text::hex_digit_value(value[i + 2])));
        i += 2;
    }
    if (!text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

bool is_charset_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

// Plain text and at least one well-formed encoded word in a charset the parser knows.
bool well_formed_encoded_words(std::string_view value) {
    std::size_t words = 0;
    std::size_t pos = 0;
    for (;;) {
        // "=?utf-8?Q?a=20b?=.pdf" holds one word: the charset utf-8 ends at the ? at index 7, Q is
        // at 8 and ? at 9, the text a=20b runs from 10 to the ?= at 15, and .pdf is plain text.
        std::size_t at = value.find("=?", pos);
        std::string_view plain = value.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
        // A stray ?= in plain text points to a broken word, so the whole value is refused.
        if (plain.find("?=") != std::string_view::npos) return false;
        if (at == std::string_view::npos) break;
        std::size_t charset_end = value.find('?', at + 2);
        if (charset_end == std::string_view::npos) return false;
        std::string_view charset = value.substr(at + 2, charset_end - at - 2);
        if (charset.empty()) return false;
        for (char c : charset)
            if (!is_charset_char(c)) return false;
        // A * starts an RFC 2231 language suffix, which is cut off before the charset is looked
        // up.
        std::string_view base = charset.substr(0, charset.find('*'));
        if (!text::iequals(base, "utf-8") && !mime::is_known_charset(base)) return false;
        if (charset_end + 2 >= value.size() || value[charset_end + 2] != '?') return false;
        char encoding = value[charset_end + 1];
        if (encoding != 'B' && encoding != 'b' && encoding != 'Q' && encoding != 'q') return false;
        std::size_t text_start = charset_end + 3;
        std::size_t end = value.find("?=", text_start);
        // An empty encoded text is refused.
        if (end == std::string_view::npos || end == text_start) return false;
        std::string_view encoded = value.substr(text_start, end - text_start);
        for (char c : encoded)
            if (c < '!' || c > '~' || c == '?') return false;
        if (encoding == 'B' || encoding == 'b') {
            // B text must decode as base64, and Q text needs two hex digits after each =.
            if (!base64_decode(encoded)) return false;
        } else {
            for (std::size_t i = 0; i < encoded.size(); ++i)
                if (encoded[i] == '=' && (i + 2 >= encoded.size() || !text::is_ascii_hex_digit(encoded[i + 1]) || !text::is_ascii_hex_digit(encoded[i + 2])))
                    return false;
        }
        ++words;
        pos = end + 2;
    }
    // Plain text alone, without any encoded word, is not accepted.
    return words > 0;
}

// The decoded form of an encoded-word file name, or nothing when it cannot be decoded safely.
std::optional<std::string> decode_encoded_filename(const std::string& value) {
    // Size, control characters and word syntax are checked before any decoding.
    if (value.size() > kMaxEncodedFilenameBytes || !clean_text(value) || !well_formed_encoded_words(value))
        return std::nullopt;
    // Decoding is left to the MIME header parser, which is fed a one-header block with the value
    // quoted as a filename.
    std::string block = "Content-Disposition: attachment; filename=\"" + escape_quoted(value) + "\"\r\n\r\n";
    try {
        mime::ParsedMessage parsed = mime::parse_header_block(block);
        if (parsed.parts.empty() || !parsed.root().content_disposition) return std::nullopt;
        const std::string* decoded = mime::mime_attribute(*parsed.root().content_disposition, "filename");
        // The result is refused if it is unchanged, blank, still holds encoded-word markers or
        // contains control characters.
        if (!decoded || *decoded == value || text::is_blank(*decoded)) return std::nullopt;
        if (decoded->find("=?") != std::string::npos || decoded->find("?=") != std::string::npos) return std::nullopt;
        if (!clean_text(*decoded)) return std::nullopt;
        return *decoded;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// A parameter name that can stand in a header as it is: a token of printable ASCII without specials.
bool is_token(std::string_view name) {
    // Refuses empty names, spaces, controls, bytes from 0x7F up and the specials listed below.
    if (name.empty()) return false;
    for (char c : name) {
        if (c <= ' ' || c >= 0x7F) return false;
        if (std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) return false;
    }
    return true;
}

// Builds one part tree. parts counts every part built, so the part limit covers the whole tree
// rather than each level.
struct PartBuilder {
    std::size_t parts = 0;

    MimePart build(const ImapValue& value, MimePath path, std::size_t depth) {
        if (depth > kMaxBodystructurePartDepth) throw budget("mime_multipart_nesting_too_deep");
        // Checked before the increment below so the counter cannot wrap.
        if (parts == std::numeric_limits<std::size_t>::max()) throw Error("MIME part count overflow", ErrorKind::budget);
        if (parts++ >= kMaxBodystructureParts) throw budget("mime_too_many_parts");
        if (!value.is_list()) throw protocol("BODYSTRUCTURE part is not a list");
        const auto& items = value.items;
        if (items.empty()) throw protocol("BODYSTRUCTURE omitted media type");

        MimePart part;
        part.path = path;
        // A multipart starts with its children as lists, followed by the subtype string, then
        // optional parameters and extension data.
        if (items.front().is_list()) {
            std::size_t subtype = 0;
            while (subtype < items.size() && items[subtype].is_list()) ++subtype;
            if (subtype == items.size() || items[subtype].is_nil())
                throw protocol("multipart BODYSTRUCTURE omitted subtype");
            for (std::size_t k = 0; k < subtype; ++k) {
                MimePath child = path;
                // Children are numbered from 1 by position: the first child of the part at path
                // {2} gets the path {2, 1}.
                child.push_back(static_cast<std::uint32_t>(k + 1));
                part.children.push_back(build(items[k], std::move(child), depth + 1));
            }
            part.mime_type = text::ascii_lowercase("multipart/" + text_of(items[subtype]));
            if (subtype + 1 < items.size() && items[subtype + 1].is_list())
                part.params = bodystructure_params(&items[subtype + 1]);
            // The disposition is searched for among all values after the parameters.
            if (subtype + 2 < items.size())
                set_disposition(part, std::span<const ImapValue>(items).subspan(subtype + 2));
            return part;
        }

        // A single part lists type, subtype, parameters, id, description, encoding and size in
        // fixed places. The description at index 4 is not kept, and a size that does not parse
        // becomes 0.
        if (items[0].is_nil()) throw protocol("BODYSTRUCTURE omitted media type");
        if (items.size() < 2 || !items[1].has_text()) throw protocol("BODYSTRUCTURE omitted media subtype");
        part.mime_type = text::ascii_lowercase(text_of(items[0]) + "/" + text_of(items[1]));
        if (items.size() > 2 && items[2].is_list()) part.params = bodystructure_params(&items[2]);
        if (items.size() > 3 && items[3].has_text()) part.content_id = text_of(items[3]);
        if (items.size() > 5 && items[5].has_text()) part.transfer_encoding = text::ascii_lowercase(text_of(items[5]));
        if (items.size() > 6 && items[6].has_text())
            part.size = text::parse_unsigned<std::uint64_t>(items[6].text).value_or(0);
        // Extension data from index 7 on is scanned for a disposition, whatever other fields come
        // first.
        if (items.size() > 7) set_disposition(part, std::span<const ImapValue>(items).subspan(7));
        return part;
    }

    static void set_disposition(MimePart& part, std::span<const ImapValue> values) {
        const ImapValue* found = bodystructure_disposition(values);
        if (!found) return;
        // Only inline and attachment lists are found, so items[0] is known to hold text.
        part.disposition = text::ascii_lowercase(found->items[0].text);
        if (found->items.size() > 1 && found->items[1].is_list())
            part.disposition_params = bodystructure_params(&found->items[1]);
    }
};

}  // namespace

bool MimePart::is_explicit_attachment() const { return disposition && text::iequals(*disposition, "attachment"); }

bool MimePart::is_text_body(std::string_view type) {
    return text::iequals(type, "text/plain") || text::iequals(type, "text/html");
}

// A part is a candidate when it is marked as an attachment or has a non-blank filename (or a
// non-blank name when there is no filename). It is also a candidate when it carries the
// invalid-name marker, or when it is a leaf that is neither text/plain nor text/html.
bool MimePart::is_attachment_candidate() const {
    if (is_explicit_attachment()) return true;
    const std::string* name = nullptr;
    if (auto it = disposition_params.find("filename"); it != disposition_params.end()) name = &it->second;
    else if (auto n = params.find("name"); n != params.end()) name = &n->second;
    if (name && !text::is_blank(*name)) return true;
    std::string marker(kInvalidFilenameMarker);
    if (params.count(marker) || disposition_params.count(marker)) return true;
    return children.empty() && !is_text_body(mime_type);
}

MimeParams bodystructure_params(const ImapValue* list) {
    MimeParams params;
    if (!list || !list->is_list()) return params;
    const auto& items = list->items;
    // Items pair up as a name and a value. A trailing odd item and pairs with NIL or list members
    // are skipped, names are lower-cased, and a repeated name keeps its last value.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        if (!is_text_value(&items[i]) || !is_text_value(&items[i + 1])) continue;
        params[text::ascii_lowercase(text_of(items[i]))] = text_of(items[i + 1]);
    }
    // An RFC 2231 filename* or name* that decodes to non-blank text replaces the plain parameter;
    // the starred entry is kept as well.
    for (std::string_view name : {"filename", "name"}) {
        auto extended = params.find(std::string(name) + "*");
        if (extended == params.end()) continue;
        auto decoded = decode_extended_value(extended->second);
        if (decoded && !text::is_blank(*decoded)) params[std::string(name)] = std::move(*decoded);
    }
    // Encoded-word names are decoded in place. One that cannot be decoded is removed and replaced
    // by the invalid-name marker, which still makes the part an attachment candidate.
    for (std::string_view name : {"filename", "name"}) {
        auto it = params.find(std::string(name));
        if (it == params.end() || it->second.find("=?") == std::string::npos) continue;
        if (auto decoded = decode_encoded_filename(it->second)) {
            it->second = std::move(*decoded);
        } else {
            params.erase(it);
            params[std::string(kInvalidFilenameMarker)] = "1";
        }
    }
    return params;
}

const ImapValue* bodystructure_disposition(std::span<const ImapValue> values) {
    for (const auto& value : values) {
        if (!value.is_list() || value.items.empty() || !value.items[0].has_text()) continue;
        const std::string& type = value.items[0].text;
        // The first list whose first item is inline or attachment, in any letter case, wins.
        if (text::iequals(type, "inline") || text::iequals(type, "attachment")) return &value;
    }
    return nullptr;
}

MimePart bodystructure_part(const ImapValue& value) {
    // Bounds are checked over the whole value before the recursive build, so they limit the
    // recursion depth as well.
    check_value_bounds(value);
    PartBuilder builder;
    return builder.build(value, {}, 0);
}

MimePart parse_bodystructure_response(const ImapResponse& response) {
    std::vector<ImapResponseItem> items = read_imap_response(response);
    // Measured after the items are read, so a malformed response fails on parsing first.
    if (joined_length(response) > kMaxBodystructureTextBytes) throw budget("mime_headers_too_large");
    for (const auto& item : items) {
        if (!item.fetch) continue;
        // The first FETCH that carries a structure is used; a FETCH whose BODYSTRUCTURE item
        // failed to parse is reported as malformed.
        if (item.fetch->body_structure) return bodystructure_part(*item.fetch->body_structure);
        if (item.fetch->failed_item == "BODYSTRUCTURE") throw protocol(std::string(kMalformed));
    }
    throw protocol("IMAP server omitted BODYSTRUCTURE");
}

// The empty path is the whole message, which has no section number.
std::string section_name(const MimePath& path) { return path.empty() ? std::string() : mime::section_name(path); }

// For the whole message, the body alone is the TEXT section.
std::string response_body_section(const MimePath& path) { return path.empty() ? "TEXT" : section_name(path); }

std::optional<std::string> nested_section_mime_fetch_command(std::uint32_t uid, const MimePath& path) {
    // The whole message has no .MIME section, because its headers are the message header.
    if (path.empty()) return std::nullopt;
    return "UID FETCH " + std::to_string(uid) + " (BODY.PEEK[" + section_name(path) + ".MIME])";
}

std::string section_fetch_command(std::uint32_t uid, const MimePath& path) {
    // BODY.PEEK fetches the section without setting the \Seen flag.
    return "UID FETCH " + std::to_string(uid) + " (BODY.PEEK[" + response_body_section(path) + "])";
}

// Rebuilds headers for a part fetched on its own. The type falls back to application/octet-stream
// unless both halves are tokens, and parameters are quoted and escaped. The transfer encoding is
// written only when it is a token, and a blank line then separates the body.
std::string mime_part_headers(const MimePart& part, std::string_view body) {
    std::string_view type = part.mime_type;
    std::size_t slash = type.find('/');
    bool clean_type = slash != std::string_view::npos && is_token(type.substr(0, slash)) && is_token(type.substr(slash + 1));
    std::string out = "Content-Type: " + (clean_type ? part.mime_type : std::string("application/octet-stream"));
    for (const auto& [name, value] : part.params) {
        // A name or value that cannot stand in a quoted header parameter is left out, so a server's text
        // can never end the header line and add headers of its own.
        if (!is_token(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
        out += "; " + name + "=\"" + escape_quoted(value) + "\"";
    }
    if (!part.transfer_encoding.empty() && is_token(part.transfer_encoding))
        out += "\r\nContent-Transfer-Encoding: " + part.transfer_encoding;
    out += "\r\n\r\n";
    out.append(body);
    return out;
}

}  // namespace pelso::imap
