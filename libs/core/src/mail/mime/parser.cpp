/*
 * Parses raw RFC 5322 mail into a ParsedMessage: an owned copy of the bytes plus a flat vector of
 * ParsedPart records whose header and body positions are byte offsets into that copy. The full
 * path checks size budgets first and rewrites bare-CR line ends. GMime then builds its object
 * tree, and Converter walks it with an explicit stack, appending parts in preorder so every parent
 * index is below its children's. It takes leaf body bounds from GMime's streams and derives the
 * ends of multiparts and embedded messages from boundary delimiter lines. Two hand-written fast
 * paths read a single text part or a bare header block and return nothing outside their narrow
 * shape. Every path ends in validate_message_budget; text and HTML bodies are decoded to UTF-8 and
 * header helpers undo folding and RFC 2047 words.
 */
#include "pelso/mail/mime/parser.hpp"

#include "mail/mime/gmime_support.hpp"
#include "pelso/support/text.hpp"
#include "pelso/mail/mime/budget_preflight.hpp"
#include "pelso/support/error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace pelso::mime {

namespace {

using detail::GPtr;

// Thrown by parse_owned when GMime returns no message object for the bytes.
constexpr std::string_view no_headers_message = "message parser could not find RFC 5322 headers";

// A message whose lines end in bare CR: a "\r\r" comes before any LF.
bool uses_bare_cr_line_ends(std::string_view raw) {
    // Example: "A\r\rB\nC" has "\r\r" at 1 and its first LF at 4, so it counts as bare-CR;
    // "A\r\nB\r\r" has its first LF at 2, before the "\r\r", so it is left alone even with stray
    // CRs.
    auto cc = raw.find("\r\r");
    if (cc == std::string_view::npos) return false;
    auto lf = raw.find('\n');
    return lf == std::string_view::npos || lf > cc;
}

// Every CR not followed by LF becomes LF, so "\r\r" becomes the empty line "\n\n" while CR LF
// pairs stay; the length never changes.
std::string repair_bare_cr(std::string_view raw) {
    std::string out(raw);
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i] == '\r' && (i + 1 >= out.size() || out[i + 1] != '\n')) out[i] = '\n';
    return out;
}

// Offset just past the first empty line at or after `from` (a line start); the size without one.
std::size_t header_block_end(std::string_view raw, std::size_t from) {
    // Lines may end in LF, CR LF or a lone CR. Example: "A: 1\r\n\r\nbody" from 0 scans the first
    // line to 4, steps to 6, finds the empty line at 6 and returns 8, the body's first byte.
    std::size_t pos = from;
    const std::size_t n = raw.size();
    while (pos < n) {
        std::size_t i = pos;
        while (i < n && raw[i] != '\n' && raw[i] != '\r') ++i;
        // A last line without a terminator means no empty line was found, so the whole rest counts
        // as header.
        if (i >= n) return n;
        std::size_t next = i + 1;
        if (raw[i] == '\r' && next < n && raw[next] == '\n') ++next;
        if (i == pos) return next;
        pos = next;
    }
    return n;
}

// Delimiter matches count only here, so a boundary string inside a line of body text never ends a
// part.
bool at_line_start(std::string_view raw, std::size_t pos) {
    return pos == 0 || raw[pos - 1] == '\n' || raw[pos - 1] == '\r';
}

// The offset of the line break before the line at `line_start`, never below `floor`.
std::size_t end_before_line(std::string_view raw, std::size_t line_start, std::size_t floor) {
    // Example: "x\r\n--b" with line_start 3 gives 1, dropping the CR LF; the floor keeps a child's
    // end from falling below its own body start when the delimiter follows at once.
    std::size_t end = line_start;
    if (end >= 2 && raw[end - 2] == '\r' && raw[end - 1] == '\n')
        end -= 2;
    else if (end >= 1 && (raw[end - 1] == '\n' || raw[end - 1] == '\r'))
        end -= 1;
    return std::max(end, floor);
}

// rfind from pos - 1 finds only matches starting before pos; a match in mid-line moves pos back to
// it and searches earlier, until a line-start match or nothing is left.
std::optional<std::size_t> delimiter_line_before(std::string_view raw, std::string_view delimiter, std::size_t pos) {
    while (pos > 0) {
        auto at = raw.rfind(delimiter, pos - 1);
        if (at == std::string_view::npos) return std::nullopt;
        if (at_line_start(raw, at)) return at;
        pos = at;
    }
    return std::nullopt;
}

// find from pos returns the first match at a line start at or after pos; a mid-line match is
// stepped over by one byte.
std::optional<std::size_t> delimiter_line_after(std::string_view raw, std::string_view delimiter, std::size_t pos) {
    while (pos < raw.size()) {
        auto at = raw.find(delimiter, pos);
        if (at == std::string_view::npos) return std::nullopt;
        if (at_line_start(raw, at)) return at;
        pos = at + 1;
    }
    return std::nullopt;
}

// One RFC 2047 encoded word "=?charset?B|Q?text?=", its text already turned into bytes.
struct EncodedWord {
    std::size_t end = 0;  // just past the closing "?="
    std::string charset;  // without an RFC 2231 language suffix
    std::string bytes;
};

// Returns -1 for every byte outside the base64 alphabet, '=' included; decode_word_base64 tests
// for '=' itself before calling.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Each word is decoded on its own, so a word's padding ends only that word. Mail programs also write
// words without padding: the bits of a last group of two or three symbols are kept.
std::string decode_word_base64(std::string_view text) {
    // Four symbols give three bytes. A tail of two symbols keeps 8 of its 12 bits: "QQ" gives bits
    // 1040, and 1040 >> 4 is 65, "A". A tail of three keeps 16 of 18: "QUI" gives 66824, whose >>
    // 10 is 65 and >> 2 low byte is 66, "AB". A lone tail symbol carries fewer than 8 bits and is
    // dropped.
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        int v = base64_value(c);
        // White space and other non-alphabet bytes inside the word are skipped, not treated as
        // errors.
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>((bits >> 16) & 0xFF));
            out.push_back(static_cast<char>((bits >> 8) & 0xFF));
            out.push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    if (count == 2) {
        out.push_back(static_cast<char>((bits >> 4) & 0xFF));
    } else if (count == 3) {
        out.push_back(static_cast<char>((bits >> 10) & 0xFF));
        out.push_back(static_cast<char>((bits >> 2) & 0xFF));
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "_" becomes a space and "=" with two hex digits of either case becomes that byte, so "=41" gives
// "A"; an "=" without two hex digits after it is kept as written.
std::string decode_word_q(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The encoded word starting at `pos` (at "=?"), if one does.
std::optional<EncodedWord> encoded_word_at(std::string_view s, std::size_t pos) {
    // Example: "=?utf-8?q?a_b?=" at 0 finds the first "?" at 7, encoding 'q' at 8, the next "?" at
    // 13 and "=" at 14, so end is 15. The charset must be non-empty without white space, the
    // encoding B or Q in either case, and the text cannot hold "?".
    std::size_t charset_start = pos + 2;
    std::size_t q1 = s.find('?', charset_start);
    if (q1 == std::string_view::npos || q1 == charset_start || q1 + 2 >= s.size() || s[q1 + 2] != '?')
        return std::nullopt;
    std::string_view charset = s.substr(charset_start, q1 - charset_start);
    if (charset.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
    const char encoding = s[q1 + 1];
    if (encoding != 'b' && encoding != 'B' && encoding != 'q' && encoding != 'Q') return std::nullopt;
    std::size_t text_start = q1 + 3;
    std::size_t q2 = s.find('?', text_start);
    if (q2 == std::string_view::npos || q2 + 1 >= s.size() || s[q2 + 1] != '=') return std::nullopt;
    std::string_view text = s.substr(text_start, q2 - text_start);
    EncodedWord word;
    word.end = q2 + 2;
    // "UTF-8*en" keeps "UTF-8"; with no '*' the find gives npos and the whole charset is kept.
    word.charset = std::string(charset.substr(0, charset.find('*')));
    word.bytes = (encoding == 'b' || encoding == 'B') ? decode_word_base64(text) : decode_word_q(text);
    return word;
}

// An empty string also counts, so two encoded words with nothing between them are joined too.
bool is_folding_space(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Bytes of one charset turned into UTF-8; a charset no converter knows is read as the parser reads raw
// 8-bit header text.
std::string words_text(std::string_view bytes, std::string_view charset) {
    if (is_known_charset(charset)) return decode_charset(bytes, charset);
    return detail::take_gstring(g_mime_utils_decode_8bit(detail::parser_options(), bytes.data(), bytes.size()));
}

// Text between encoded words: plain, or raw 8-bit text the parser reads with its fallback charsets.
std::string plain_text(std::string_view s) {
    // The copy gives GMime a NUL-terminated string; empty input returns at once without a library
    // call.
    if (s.empty()) return {};
    std::string value(s);
    return detail::take_gstring(g_mime_utils_header_decode_text(detail::parser_options(), value.c_str()));
}

// RFC 2047 decoding of unfolded text. Each encoded word is decoded to bytes on its own, the bytes of
// adjacent words of one charset are joined (a character may be split between two words), and only then
// converted; white space between two encoded words is not text.
std::string decode_encoded_words(std::string_view s) {
    // Example: "x =?utf-8?q?a?= =?utf-8?q?b?= y" sends "x " through plain_text, gathers the bytes
    // "a" and "b" under utf-8 while the single space between the words is dropped, converts "ab"
    // once at the final flush, then sends " y" through plain_text.
    std::string out;
    std::string pending_charset;
    std::string pending_bytes;
    bool have_pending = false;
    auto flush = [&] {
        if (have_pending) out += words_text(pending_bytes, pending_charset);
        have_pending = false;
        pending_bytes.clear();
    };
    std::size_t plain_start = 0;
    std::size_t pos = 0;
    while ((pos = s.find("=?", pos)) != std::string_view::npos) {
        auto word = encoded_word_at(s, pos);
        if (!word) {
            // A "=?" that does not start a well-formed word stays in the plain text and the search
            // resumes two bytes on.
            pos += 2;
            continue;
        }
        std::string_view between = s.substr(plain_start, pos - plain_start);
        // A gap of only white space after a pending word is dropped; any other gap first flushes
        // the pending bytes so the output keeps document order.
        if (!(have_pending && is_folding_space(between))) {
            flush();
            out += plain_text(between);
        }
        // The charset test ignores case, so "UTF-8" and "utf-8" words join into one run; a
        // different charset flushes the run before starting a new one.
        if (have_pending && !text::iequals(pending_charset, word->charset)) flush();
        if (!have_pending) pending_charset = word->charset;
        have_pending = true;
        pending_bytes += word->bytes;
        pos = plain_start = word->end;
    }
    flush();
    out += plain_text(s.substr(plain_start));
    return out;
}

// GMime removes the folding line breaks first, then encoded words are decoded and the result
// trimmed; a null from the unfold call is read as empty text.
std::string unstructured_text(std::string_view raw_value) {
    std::string value(raw_value);
    char* unfolded = g_mime_utils_header_unfold(value.c_str());
    std::string decoded = decode_encoded_words(unfolded ? std::string_view(unfolded) : std::string_view());
    g_free(unfolded);
    return std::string(text::trim(decoded));
}

// Returns the first field whose name matches without regard to case, or nullptr; later duplicates
// are never seen here.
const HeaderField* find_header(const std::vector<HeaderField>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (text::iequals(h.name, name)) return &h;
    return nullptr;
}

// A null list yields an empty vector, a negative count reserves nothing, and null names or values
// become empty strings.
std::vector<MimeAttribute> read_params(GMimeParamList* list) {
    std::vector<MimeAttribute> out;
    if (!list) return out;
    int n = g_mime_param_list_length(list);
    out.reserve(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
        const char* name = g_mime_param_get_name(p);
        const char* value = g_mime_param_get_value(p);
        out.push_back({name ? name : "", value ? value : ""});
    }
    return out;
}

// Appends to `out` rather than replacing it, so a caller can merge two header lists; each field
// keeps GMime's raw value and its stream offset, with negative offsets clamped to 0.
void append_headers(GMimeHeaderList* list, std::vector<HeaderField>& out) {
    if (!list) return;
    int n = g_mime_header_list_get_count(list);
    for (int i = 0; i < n; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        const char* name = g_mime_header_get_name(h);
        const char* raw = g_mime_header_get_raw_value(h);
        gint64 offset = g_mime_header_get_offset(h);
        out.push_back({name ? name : "", raw ? raw : "", static_cast<std::uint32_t>(std::max<gint64>(offset, 0))});
    }
}

// Turns GMime's object tree into the flat part list, walking with an explicit stack.
class Converter {
public:
    // Holds a reference to the message, which must outlive the converter; run fills message.parts
    // and message.raw must already hold the bytes GMime parsed.
    explicit Converter(ParsedMessage& message) : msg_(message) {}

    // Each popped object becomes the next index, so parts end in preorder. A parent is always
    // filled before its children are pushed, so its kind is known when a child links to it: a
    // Message parent takes the single embedded root, any other appends a child.
    void run(GMimeMessage* top) {
        struct Pending {
            GMimeObject* object;
            std::optional<PartIndex> parent;
        };
        std::vector<Pending> stack{{GMIME_OBJECT(top), std::nullopt}};
        while (!stack.empty()) {
            Pending p = stack.back();
            stack.pop_back();
            // boundaries_ grows with parts so boundaries_[i] always belongs to parts[i].
            auto index = static_cast<PartIndex>(msg_.parts.size());
            msg_.parts.emplace_back();
            boundaries_.emplace_back();
            if (p.parent) {
                ParsedPart& parent = msg_.parts[*p.parent];
                if (parent.kind == BodyKind::Message)
                    parent.embedded_root = index;
                else
                    parent.children.push_back(index);
            }

            GMimeObject* content = p.object;
            std::vector<HeaderField> headers;
            // For a message object, its own headers and those of its MIME body part are merged and
            // ordered by offset, with stable_sort keeping GMime's order for equal offsets; content
            // becomes the body part, so fill reads that part's type.
            if (GMIME_IS_MESSAGE(p.object)) {
                append_headers(g_mime_object_get_header_list(p.object), headers);
                content = g_mime_message_get_mime_part(GMIME_MESSAGE(p.object));
                if (content) append_headers(g_mime_object_get_header_list(content), headers);
                std::stable_sort(headers.begin(), headers.end(),
                                 [](const HeaderField& a, const HeaderField& b) { return a.offset < b.offset; });
            } else {
                append_headers(g_mime_object_get_header_list(p.object), headers);
            }
            // Headers are stored before fill, which looks up Content-Type and the other Content-
            // fields in them.
            msg_.parts[index].headers = std::move(headers);
            fill(index, content);

            if (content && GMIME_IS_MULTIPART(content)) {
                auto* mp = GMIME_MULTIPART(content);
                int n = g_mime_multipart_get_count(mp);
                // Children are pushed last to first so the first child is popped next and gets the
                // next index.
                for (int i = n - 1; i >= 0; --i) stack.push_back({g_mime_multipart_get_part(mp, i), index});
                // The parameter itself: g_mime_multipart_get_boundary makes one up when it is missing and
                // re-encodes the Content-Type, which takes minutes for a long parameter name.
                if (const char* b = g_mime_object_get_content_type_parameter(content, "boundary"))
                    boundaries_[index] = b;
            } else if (content && GMIME_IS_MESSAGE_PART(content)) {
                // The inner message's parent is this message/rfc822 part, so it is recorded as
                // this part's embedded_root.
                if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(content)))
                    stack.push_back({GMIME_OBJECT(inner), index});
            }
        }
        // Runs only once every part exists, because finish_offsets needs each subtree's extent.
        finish_offsets();
    }

private:
    // content_type is set only when the part's own headers carry Content-Type, whatever type GMime
    // reports for the object. An empty subtype leaves subtype unset.
    void fill(PartIndex index, GMimeObject* content) {
        ParsedPart& part = msg_.parts[index];
        std::string_view raw = msg_.raw;
        const bool has_type_header = find_header(part.headers, "Content-Type") != nullptr;
        if (content && has_type_header) {
            GMimeContentType* ct = g_mime_object_get_content_type(content);
            MimeHeaderValue v;
            const char* type = g_mime_content_type_get_media_type(ct);
            const char* subtype = g_mime_content_type_get_media_subtype(ct);
            v.type = type ? type : "";
            if (subtype && *subtype) v.subtype = subtype;
            v.attributes = read_params(g_mime_content_type_get_parameters(ct));
            part.content_type = std::move(v);
        }
        if (content) {
            if (GMimeContentDisposition* cd = g_mime_object_get_content_disposition(content)) {
                MimeHeaderValue v;
                const char* d = g_mime_content_disposition_get_disposition(cd);
                v.type = d ? d : "";
                v.attributes = read_params(g_mime_content_disposition_get_parameters(cd));
                part.content_disposition = std::move(v);
            }
        }
        if (auto* h = find_header(part.headers, "Content-ID")) part.content_id = unstructured_text(h->raw_value);
        if (auto* h = find_header(part.headers, "Content-Location"))
            part.content_location = unstructured_text(h->raw_value);
        if (auto* h = find_header(part.headers, "Content-Transfer-Encoding"))
            part.content_transfer_encoding = unstructured_text(h->raw_value);

        // With headers, the body begins after the empty line following the last header's offset;
        // npos marks a part with no headers.
        std::size_t header_end = part.headers.empty() ? std::string_view::npos
                                                       : header_block_end(raw, part.headers.back().offset);
        if (!part.headers.empty()) part.header_start = part.headers.front().offset;

        if (content && GMIME_IS_MULTIPART(content)) {
            part.kind = BodyKind::Multipart;
        } else if (content && GMIME_IS_MESSAGE_PART(content)) {
            part.kind = BodyKind::Message;
        } else {
            part.kind = BodyKind::Binary;
            if (content && GMIME_IS_PART(content)) {
                GMimeContentType* ct = g_mime_object_get_content_type(content);
                if (g_mime_content_type_is_type(ct, "text", "html"))
                    part.kind = BodyKind::Html;
                else if (g_mime_content_type_is_type(ct, "text", "*"))
                    part.kind = BodyKind::Text;
                else if (part.content_disposition && text::iequals(part.content_disposition->type, "inline"))
                    part.kind = BodyKind::InlineBinary;
                if (GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(content))) {
                    GMimeStream* s = g_mime_data_wrapper_get_stream(w);
                    if (s) {
                        // Bounds from GMime's persisted stream are clamped into raw, and a
                        // negative end means the body runs to the end of raw. Recording the index
                        // makes finish_offsets keep these bounds as they are.
                        gint64 start = std::clamp<gint64>(s->bound_start, 0, static_cast<gint64>(raw.size()));
                        gint64 end = s->bound_end < 0 ? static_cast<gint64>(raw.size())
                                                      : std::clamp<gint64>(s->bound_end, start,
                                                                           static_cast<gint64>(raw.size()));
                        part.body_start = static_cast<std::uint32_t>(start);
                        part.body_end = static_cast<std::uint32_t>(end);
                        if (part.headers.empty()) part.header_start = part.body_start;
                        leaf_offsets_known_.push_back(index);
                        return;
                    }
                }
            } else if (!content) {
                // A part with no content object is treated as empty text.
                part.kind = BodyKind::Text;
            }
        }
        // Multiparts, message parts and leaves without a stream start their body after the header
        // block, or at header_start when no headers exist; the end stays equal to the start until
        // finish_offsets sets it.
        std::size_t body_start = header_end == std::string_view::npos ? part.header_start : header_end;
        part.body_start = static_cast<std::uint32_t>(std::min(body_start, raw.size()));
        if (part.headers.empty()) part.header_start = part.body_start;
        part.body_end = part.body_start;
    }

    // Leaves have GMime's body bounds; the ends of multiparts and embedded messages come from the
    // delimiter lines around them.
    void finish_offsets() {
        // Fills in body_end for parts whose bounds GMime did not give, using delimiter lines of
        // each enclosing multipart.
        std::string_view raw = msg_.raw;
        auto& parts = msg_.parts;
        std::vector<char> is_leaf(parts.size(), 0);
        for (PartIndex i : leaf_offsets_known_) is_leaf[i] = 1;
        std::vector<std::size_t> extent(parts.size(), 0);
        // Walking indices downwards works because preorder puts children after parents, so extent,
        // the furthest offset known in a subtree, is ready for every child before its parent.
        for (std::size_t i = parts.size(); i-- > 0;) {
            ParsedPart& p = parts[i];
            std::size_t e = std::max<std::size_t>(p.body_start, p.body_end);
            for (PartIndex c : p.children) e = std::max(e, extent[c]);
            if (p.embedded_root) e = std::max(e, extent[*p.embedded_root]);
            extent[i] = e;
            // Only a multipart with a boundary parameter can bound its children.
            if (p.kind != BodyKind::Multipart || boundaries_[i].empty()) continue;
            const std::string delimiter = "--" + boundaries_[i];
            for (std::size_t k = 0; k < p.children.size(); ++k) {
                ParsedPart& child = parts[p.children[k]];
                // Leaves keep GMime's bounds; only multipart and message children are measured
                // here.
                if (is_leaf[p.children[k]]) continue;
                std::optional<std::size_t> line;
                // A child ends at the last delimiter line before the next sibling's header start;
                // the last child ends at the first delimiter line after its subtree's extent.
                // Example: boundary "b", next sibling headers at 50, "--b" at 45 after CR LF at 43
                // and 44, so the child ends at 43.
                if (k + 1 < p.children.size())
                    line = delimiter_line_before(raw, delimiter, parts[p.children[k + 1]].header_start);
                else
                    line = delimiter_line_after(raw, delimiter, extent[p.children[k]]);
                // With no delimiter line found the child runs to the end of raw.
                std::size_t end = line ? end_before_line(raw, *line, child.body_start) : raw.size();
                child.body_end = static_cast<std::uint32_t>(end);
            }
        }
        // A root that is not a leaf always spans to the end of the bytes.
        if (!parts.empty() && !is_leaf[0]) parts[0].body_end = static_cast<std::uint32_t>(raw.size());
        // Ascending order sets an outer message part's end before its embedded root copies it, so
        // nested messages get their ends outside in; the max keeps the end from falling below the
        // root's body start.
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const ParsedPart& p = parts[i];
            if (p.embedded_root && !is_leaf[*p.embedded_root])
                parts[*p.embedded_root].body_end = std::max(p.body_end, parts[*p.embedded_root].body_start);
        }
    }

    ParsedMessage& msg_;
    // The boundary parameter by part index, empty for parts that are not multiparts or have none.
    std::vector<std::string> boundaries_;
    // Leaves whose body bounds came from GMime; finish_offsets does not change them.
    std::vector<PartIndex> leaf_offsets_known_;
};

// The text the parser gives a text or HTML part: transfer encoding and charset undone.
void decode_part_text(const std::string& raw, ParsedPart& part) {
    // A body whose transfer encoding cannot be undone flags encoding_problem and leaves text
    // unset. "us-ascii", "ascii" or no charset count as unlabelled; a known charset is converted;
    // an unknown one is flagged and then read as unlabelled, keeping valid UTF-8 as is.
    auto bytes = decoded_part_bytes(raw, part);
    if (!bytes) {
        part.encoding_problem = true;
        return;
    }
    const std::string* charset = part.content_type ? mime_attribute(*part.content_type, "charset") : nullptr;
    std::string_view name = charset ? text::trim(*charset) : std::string_view();
    if (!name.empty() && !text::iequals(name, "us-ascii") && !text::iequals(name, "ascii")) {
        if (is_known_charset(name)) {
            part.text = decode_charset(*bytes, name);
            return;
        }
        part.encoding_problem = true;
    }
    if (text::is_valid_utf8(*bytes)) {
        part.text = std::move(*bytes);
    } else {
        // Unlabelled 8-bit text: GMime guesses among its fallback charsets.
        part.text = detail::take_gstring(
            g_mime_utils_decode_8bit(detail::parser_options(), bytes->data(), bytes->size()));
    }
}

// The plain shape most messages and parts have, read without the MIME library: header lines of
// `Name: value` (continuations allowed), at most one Content-Type, one Content-Transfer-Encoding, no
// Content-Disposition, and a Content-Type of text/plain or text/html whose parameters are only charset,
// format and delsp, each a token or a quoted string without escapes. Anything else is left to the library.
struct PlainHeaders {
    // Fields in document order, each raw value ending in CR LF.
    std::vector<HeaderField> fields;
    // Offset just past the empty line that ends the block.
    std::size_t body_start = 0;
    // Points into fields; set by plain_headers only after fields is complete, so growth cannot
    // move it.
    const HeaderField* content_type = nullptr;
    const HeaderField* transfer_encoding = nullptr;
};

// Printable ASCII except space and colon, so "Name : v" fails because the space ends the name
// before the colon.
bool is_header_name_char(char c) { return c > ' ' && c < 0x7F && c != ':'; }

// Letters, digits and the listed marks; '/', ';', '=', '"' and white space end a token.
bool is_token_char(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'+-.^_`|~").find(c) != std::string_view::npos;
}

// The per-byte form of the string test above, used by the plain-shape readers.
bool is_folding_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The header fields of a plain header block and the offset after its blank line.
std::optional<PlainHeaders> plain_header_fields(std::string_view raw) {
    // Example: "Subject: hi\r\n\r\nbody" gives the field "Subject" with value " hi\r\n" at offset
    // 0, then the empty line at 13 sets body_start to 15.
    PlainHeaders out;
    std::size_t pos = 0;
    bool first = true;
    for (;;) {
        const std::size_t lf = raw.find('\n', pos);
        // A header block the bytes end in, lines ending in anything but CR LF, a NUL: the library's call.
        if (lf == std::string_view::npos || lf == pos || raw[lf - 1] != '\r') return std::nullopt;
        std::string_view line = raw.substr(pos, lf - 1 - pos);
        const std::size_t next = lf + 1;
        if (line.empty()) {
            out.body_start = next;
            break;
        }
        // A CR inside a line or a NUL byte anywhere in it sends the message to the library.
        if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) return std::nullopt;
        if (line.front() == ' ' || line.front() == '\t') {
            // A continuation extends the previous value with its line and CR LF; one before any
            // field or made only of blanks is rejected.
            if (first || text::is_blank(line)) return std::nullopt;
            out.fields.back().raw_value.append(line).append("\r\n");
        } else {
            // An mbox "From " separator on the first line is left to the library.
            if (first && line.starts_with("From ")) return std::nullopt;
            std::size_t colon = 0;
            while (colon < line.size() && is_header_name_char(line[colon])) ++colon;
            // The name must be non-empty and followed at once by the colon.
            if (colon == 0 || colon >= line.size() || line[colon] != ':') return std::nullopt;
            // The value keeps its leading space and gains CR LF, matching how continuations are
            // appended.
            std::string value(line.substr(colon + 1));
            value += "\r\n";
            out.fields.push_back(HeaderField{std::string(line.substr(0, colon)), std::move(value),
                                             static_cast<std::uint32_t>(pos)});
        }
        first = false;
        pos = next;
    }
    return out;
}

// Rejects a block with Content-Disposition, a repeated Content-Type or Content-Transfer-Encoding,
// or no Content-Type.
std::optional<PlainHeaders> plain_headers(std::string_view raw) {
    auto out = plain_header_fields(raw);
    if (!out) return std::nullopt;
    for (const auto& field : out->fields) {
        if (text::iequals(field.name, "Content-Disposition")) return std::nullopt;
        const HeaderField** slot = text::iequals(field.name, "Content-Type")                ? &out->content_type
                                   : text::iequals(field.name, "Content-Transfer-Encoding") ? &out->transfer_encoding
                                                                                             : nullptr;
        if (!slot) continue;
        if (*slot) return std::nullopt;
        *slot = &field;
    }
    if (!out->content_type) return std::nullopt;
    return out;
}

// A Content-Type value of the plain shape, else nothing.
std::optional<MimeHeaderValue> plain_text_content_type(std::string_view value) {
    // Example: "text/plain; charset=\"utf-8\"; format=flowed" gives text, plain and two
    // attributes; "text/plain; name=x" and "text/calendar" give nothing. Case is kept as written
    // and a trailing ";" is accepted.
    std::size_t pos = 0;
    auto skip_space = [&] {
        while (pos < value.size() && is_folding_space(value[pos])) ++pos;
    };
    auto token = [&] {
        const std::size_t start = pos;
        while (pos < value.size() && is_token_char(value[pos])) ++pos;
        return value.substr(start, pos - start);
    };
    MimeHeaderValue out;
    skip_space();
    out.type = std::string(token());
    // White space before or after the slash is rejected: before it the next byte is not '/', after
    // it the subtype token is empty.
    if (pos >= value.size() || value[pos] != '/') return std::nullopt;
    ++pos;
    std::string_view subtype = token();
    if (!text::iequals(out.type, "text") || (!text::iequals(subtype, "plain") && !text::iequals(subtype, "html")))
        return std::nullopt;
    out.subtype = std::string(subtype);
    for (;;) {
        skip_space();
        if (pos >= value.size()) break;
        if (value[pos] != ';') return std::nullopt;
        ++pos;
        skip_space();
        if (pos >= value.size()) break;
        std::string_view name = token();
        // No space may sit between the name and '=', nor after '=', since that leaves an empty
        // value.
        if (pos >= value.size() || value[pos] != '=') return std::nullopt;
        ++pos;
        if (!text::iequals(name, "charset") && !text::iequals(name, "format") && !text::iequals(name, "delsp"))
            return std::nullopt;
        // A repeated parameter name sends the value to the library.
        for (const auto& a : out.attributes)
            if (text::iequals(a.name, name)) return std::nullopt;
        std::string_view v;
        if (pos < value.size() && value[pos] == '"') {
            const std::size_t close = value.find('"', pos + 1);
            if (close == std::string_view::npos) return std::nullopt;
            v = value.substr(pos + 1, close - pos - 1);
            // Escapes and encoded words are the library's to undo.
            if (v.find("=?") != std::string_view::npos) return std::nullopt;
            for (char c : v)
                if (c == '\\' || c < ' ' || c >= 0x7F) return std::nullopt;
            pos = close + 1;
        } else {
            v = token();
        }
        // An empty value such as charset="" is rejected too.
        if (v.empty()) return std::nullopt;
        out.attributes.push_back({std::string(name), std::string(v)});
    }
    return out;
}

// Trims white space, including the trailing CR LF, and returns the text as written when it is one
// of the five names in any case; "x-uuencode" gives nothing.
std::optional<std::string> plain_transfer_encoding(std::string_view value) {
    std::string_view t = value;
    while (!t.empty() && is_folding_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_folding_space(t.back())) t.remove_suffix(1);
    for (std::string_view known : {"7bit", "8bit", "binary", "base64", "quoted-printable"})
        if (text::iequals(t, known)) return std::string(t);
    return std::nullopt;
}

// The bytes move into the message first so the stream borrows message.raw and every offset GMime
// reports points into it. The inner scope ends the parser, stream and GMime tree before text
// decoding, which then works from offsets alone.
ParsedMessage parse_owned(std::string raw) {
    ParsedMessage message;
    message.raw = std::move(raw);
    {
        detail::BorrowedStream stream(message.raw);
        GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
        // Persisting the stream gives leaf parts bounded streams whose bound_start and bound_end
        // Converter::fill reads as offsets.
        g_mime_parser_set_persist_stream(parser.get(), TRUE);
        g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
        GPtr<GMimeMessage> top(g_mime_parser_construct_message(parser.get(), detail::parser_options()));
        if (!top) throw Error(std::string(no_headers_message));
        Converter(message).run(top.get());
    }
    // Text decoding runs over every text and HTML part once the tree is converted.
    for (auto& part : message.parts)
        if (part.kind == BodyKind::Text || part.kind == BodyKind::Html) decode_part_text(message.raw, part);
    return message;
}

// The preflight result is only used to throw its mapped error; raw comes back unchanged.
std::string_view checked(std::string_view raw) {
    auto outcome = mime_budget::preflight_raw_message(raw);
    if (auto* e = std::get_if<mime_budget::MimeBudgetError>(&outcome)) throw mime_budget::to_error(*e);
    return raw;
}

// Always returns a copy, rewritten only for bare-CR input.
std::string repaired(std::string_view raw) {
    return uses_bare_cr_line_ends(raw) ? repair_bare_cr(raw) : std::string(raw);
}

}  // namespace

// Throws on the raw-byte budget before parsing, on missing headers while parsing, and on the part
// budget afterwards.
ParsedMessage parse_complete_message(std::string_view raw) {
    checked(raw);
    ParsedMessage message = parse_owned(repaired(raw));
    validate_message_budget(message);
    return message;
}

// Nothing means the message is not of the plain shape and the full parser must read it. The one
// part is both the message and its body, which runs from the empty line to the end of the bytes.
std::optional<ParsedMessage> parse_plain_text_message(std::string_view raw) {
    checked(raw);
    auto headers = plain_headers(raw);
    if (!headers) return std::nullopt;
    auto content_type = plain_text_content_type(headers->content_type->raw_value);
    if (!content_type) return std::nullopt;
    std::optional<std::string> transfer_encoding;
    if (headers->transfer_encoding) {
        transfer_encoding = plain_transfer_encoding(headers->transfer_encoding->raw_value);
        if (!transfer_encoding) return std::nullopt;
    }
    ParsedMessage message;
    message.raw = std::string(raw);
    ParsedPart& part = message.parts.emplace_back();
    // plain_text_content_type always sets a subtype of plain or html, so the dereference holds.
    part.kind = text::iequals(*content_type->subtype, "html") ? BodyKind::Html : BodyKind::Text;
    part.content_type = std::move(content_type);
    part.content_transfer_encoding = std::move(transfer_encoding);
    part.header_start = 0;
    part.body_start = static_cast<std::uint32_t>(headers->body_start);
    part.body_end = static_cast<std::uint32_t>(raw.size());
    part.headers = std::move(headers->fields);
    decode_part_text(message.raw, part);
    validate_message_budget(message);
    return message;
}

// Only the header block is kept; the single Text part has an empty body at its end, and a block
// without an empty line or with any Content- field gives nothing.
std::optional<ParsedMessage> parse_plain_header_block(std::string_view bytes) {
    checked(bytes);
    auto headers = plain_header_fields(bytes);
    if (!headers) return std::nullopt;
    // The library lists a Content- header twice (the message's and its body part's): its own reading.
    for (const auto& field : headers->fields)
        if (text::istarts_with(field.name, "Content-")) return std::nullopt;
    ParsedMessage message;
    message.raw = std::string(bytes.substr(0, headers->body_start));
    ParsedPart& part = message.parts.emplace_back();
    part.kind = BodyKind::Text;
    part.headers = std::move(headers->fields);
    part.body_start = part.body_end = static_cast<std::uint32_t>(message.raw.size());
    validate_message_budget(message);
    return message;
}

// The copy is cut after the first empty line so GMime sees only headers; with no empty line the
// whole repaired input is kept.
ParsedMessage parse_header_block(std::string_view bytes) {
    checked(bytes);
    std::string copy = repaired(bytes);
    copy.resize(header_block_end(copy, 0));
    ParsedMessage message = parse_owned(std::move(copy));
    validate_message_budget(message);
    return message;
}

// Walks only parts reachable from the root, skipping out-of-range indices. Header bytes add up
// body_start minus header_start per part. Depth grows through multiparts and embedded messages,
// but only multiparts set nesting: a multipart at depth 0 holding one at depth 1 gives nesting 2.
// The first limit exceeded, in the order tested, is thrown.
void validate_message_budget(const ParsedMessage& message) {
    struct Entry {
        PartIndex index;
        std::size_t depth;
    };
    std::size_t header_bytes = 0;
    std::size_t count = 0;
    std::size_t nesting = 0;
    std::vector<Entry> stack;
    if (!message.parts.empty()) stack.push_back({0, 0});
    while (!stack.empty()) {
        Entry e = stack.back();
        stack.pop_back();
        if (e.index >= message.parts.size()) continue;
        const ParsedPart& part = message.parts[e.index];
        ++count;
        if (part.body_start > part.header_start) header_bytes += part.body_start - part.header_start;
        if (part.kind == BodyKind::Multipart) {
            for (auto it = part.children.rbegin(); it != part.children.rend(); ++it)
                stack.push_back({*it, e.depth + 1});
            nesting = std::max(nesting, e.depth + 1);
        } else if (part.kind == BodyKind::Message && part.embedded_root) {
            stack.push_back({*part.embedded_root, e.depth + 1});
        }
    }
    using mime_budget::MimeBudgetError;
    if (header_bytes > mime_budget::max_header_bytes) throw mime_budget::to_error(MimeBudgetError::MimeHeadersTooLarge);
    if (count > mime_budget::max_mime_parts) throw mime_budget::to_error(MimeBudgetError::TooManyMimeParts);
    if (nesting > mime_budget::max_multipart_nesting)
        throw mime_budget::to_error(MimeBudgetError::MultipartNestingTooDeep);
}

// Unfolds, decodes RFC 2047 words and trims one raw header value.
std::string unstructured_header_text(std::string_view raw_value) { return unstructured_text(raw_value); }

// Searches only the root part's headers and returns the first match or nullptr.
const HeaderField* first_header(const ParsedMessage& message, std::string_view name) {
    return message.parts.empty() ? nullptr : find_header(message.root().headers, name);
}

// Returns the first same-named root header whose decoded text is not empty, so a blank first
// Subject gives way to a second one.
std::string decoded_header(const ParsedMessage& message, std::string_view name) {
    if (message.parts.empty()) return {};
    for (const auto& h : message.root().headers) {
        if (!text::iequals(h.name, name)) continue;
        std::string value = unstructured_text(h.raw_value);
        if (!value.empty()) return value;
    }
    return {};
}

// Values are not decoded: non-UTF-8 values are skipped, CR and LF become spaces and the ends are
// trimmed, so folded values keep their folding as spaces.
std::vector<std::string> header_values(const ParsedMessage& message, std::string_view name) {
    std::vector<std::string> out;
    if (message.parts.empty()) return out;
    for (const auto& h : message.root().headers) {
        if (!text::iequals(h.name, name) || !text::is_valid_utf8(h.raw_value)) continue;
        std::string v = h.raw_value;
        std::replace(v.begin(), v.end(), '\r', ' ');
        std::replace(v.begin(), v.end(), '\n', ' ');
        out.emplace_back(text::trim(v));
    }
    return out;
}

// The declared type is used only when both halves are non-empty and it passes safe_mime_type;
// otherwise the kind picks the fallback, so a multipart without Content-Type gives
// application/octet-stream.
std::string mime_type(const ParsedPart& part) {
    if (part.content_type && !part.content_type->type.empty() && part.content_type->subtype &&
        !part.content_type->subtype->empty())
        return safe_mime_type(part.content_type->type + "/" + *part.content_type->subtype);
    switch (part.kind) {
        case BodyKind::Text: return "text/plain";
        case BodyKind::Html: return "text/html";
        default: return "application/octet-stream";
    }
}

// The first attribute whose name matches in any case, as a pointer into `value` that lives as long
// as it does.
const std::string* mime_attribute(const MimeHeaderValue& value, std::string_view name) {
    for (const auto& a : value.attributes)
        if (text::iequals(a.name, name)) return &a.value;
    return nullptr;
}

namespace {

// No header gives DEFAULT, which callers copy through like 7bit; the value is trimmed and
// lowercased, and any other name gives nothing.
std::optional<GMimeContentEncoding> supported_encoding(const ParsedPart& part) {
    if (!part.content_transfer_encoding) return GMIME_CONTENT_ENCODING_DEFAULT;
    std::string v = text::ascii_lowercase(text::trim(*part.content_transfer_encoding));
    if (v == "7bit") return GMIME_CONTENT_ENCODING_7BIT;
    if (v == "8bit") return GMIME_CONTENT_ENCODING_8BIT;
    if (v == "binary") return GMIME_CONTENT_ENCODING_BINARY;
    if (v == "base64") return GMIME_CONTENT_ENCODING_BASE64;
    if (v == "quoted-printable") return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    return std::nullopt;
}

}  // namespace

bool has_supported_transfer_encoding(const ParsedPart& part) { return supported_encoding(part).has_value(); }

// Bounds outside raw or reversed give nothing, as does an unknown encoding. Only base64 and
// quoted-printable are decoded, in one step plus a flush, into a buffer sized by GMime's bound
// plus 8 bytes and cut to the count written.
std::optional<std::string> decoded_part_bytes(std::string_view raw, const ParsedPart& part) {
    if (part.body_end < part.body_start || part.body_end > raw.size()) return std::nullopt;
    std::string_view body = raw.substr(part.body_start, part.body_end - part.body_start);
    auto encoding = supported_encoding(part);
    if (!encoding) return std::nullopt;
    if (*encoding != GMIME_CONTENT_ENCODING_BASE64 && *encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE)
        return std::string(body);
    detail::ensure_gmime();
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, *encoding);
    std::string out(g_mime_encoding_outlen(&state, body.size()) + 8, '\0');
    std::size_t n = g_mime_encoding_step(&state, body.data(), body.size(), out.data());
    n += g_mime_encoding_flush(&state, "", 0, out.data() + n);
    out.resize(n);
    return out;
}

// The GMime state lives inside the object's own state_ buffer and is set up only for base64 and
// quoted-printable. Callers use for_part once, feed once per chunk, then finish once.
std::optional<PartBodyDecoder> PartBodyDecoder::for_part(const ParsedPart& part) {
    auto encoding = supported_encoding(part);
    if (!encoding) return std::nullopt;
    PartBodyDecoder d;
    static_assert(sizeof(GMimeEncoding) <= sizeof(d.state_) && alignof(GMimeEncoding) <= 8);
    d.encoding_ = static_cast<int>(*encoding);
    d.transforms_ = *encoding == GMIME_CONTENT_ENCODING_BASE64 || *encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    if (d.transforms_) {
        detail::ensure_gmime();
        g_mime_encoding_init_decode(reinterpret_cast<GMimeEncoding*>(d.state_), *encoding);
    }
    return d;
}

// An identity encoding writes exactly as many bytes as it reads.
std::size_t PartBodyDecoder::max_output(std::size_t input_bytes) const {
    if (!transforms_) return input_bytes;
    return g_mime_encoding_outlen(const_cast<GMimeEncoding*>(reinterpret_cast<const GMimeEncoding*>(state_)),
                                  input_bytes) + 8;
}

// `out` must hold at least max_output(in.size()) bytes; state carried between calls lets an
// encoded group span two chunks.
std::size_t PartBodyDecoder::feed(std::string_view in, char* out) {
    if (!transforms_) {
        std::memcpy(out, in.data(), in.size());
        return in.size();
    }
    return g_mime_encoding_step(reinterpret_cast<GMimeEncoding*>(state_), in.data(), in.size(), out);
}

// Writes whatever decoder state is left after the last feed; an identity encoding writes nothing.
std::size_t PartBodyDecoder::finish(char* out) {
    if (!transforms_) return 0;
    return g_mime_encoding_flush(reinterpret_cast<GMimeEncoding*>(state_), "", 0, out);
}

// Example: " Text/HTML " gives "text/html"; "text/html; x", "a/b/c" and "/x" all give
// application/octet-stream.
std::string safe_mime_type(std::string_view type) {
    std::string_view t = text::trim(type);
    auto slash = t.find('/');
    bool ok = slash != std::string_view::npos && slash > 0 && slash + 1 < t.size() &&
              t.find('/', slash + 1) == std::string_view::npos;
    for (char c : t) {
        if (!ok) break;
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                       c == '-' || c == '.' || c == '_' || c == '/';
        ok = allowed;
    }
    return ok ? text::ascii_lowercase(t) : std::string("application/octet-stream");
}

// Maps the name through GMime's charset aliases and tries to open a converter to UTF-8, closing it
// at once; an empty name is never known.
bool is_known_charset(std::string_view charset) {
    detail::ensure_gmime();
    std::string name(text::trim(charset));
    if (name.empty()) return false;
    const char* iconv_name = g_mime_charset_iconv_name(name.c_str());
    iconv_t cd = g_mime_iconv_open("UTF-8", iconv_name ? iconv_name : name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    g_mime_iconv_close(cd);
    return true;
}

// UTF-8 labels skip iconv, and invalid UTF-8 or a charset no converter opens goes through
// utf8_lossy. Output is gathered through a 4096-byte buffer.
std::string decode_charset(std::string_view bytes, std::string_view charset) {
    detail::ensure_gmime();
    std::string name(text::trim(charset));
    const char* iconv_name = g_mime_charset_iconv_name(name.c_str());
    std::string canonical = iconv_name ? iconv_name : name;
    if (text::iequals(canonical, "utf-8") || text::iequals(canonical, "utf8"))
        return text::is_valid_utf8(bytes) ? std::string(bytes) : text::utf8_lossy(bytes);
    iconv_t cd = g_mime_iconv_open("UTF-8", canonical.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return text::utf8_lossy(bytes);
    std::string out;
    out.reserve(bytes.size() * 2 + 16);
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* outp = buffer;
        std::size_t out_left = sizeof buffer;
        std::size_t rc = iconv(cd, &in, &in_left, &outp, &out_left);
        out.append(buffer, static_cast<std::size_t>(outp - buffer));
        if (rc != static_cast<std::size_t>(-1)) continue;
        // E2BIG only means the buffer filled; the loop drains it and goes on from where iconv
        // stopped.
        if (errno == E2BIG) continue;
        // An invalid or truncated sequence: one replacement character, then go on after the byte.
        out += "\xEF\xBF\xBD";
        ++in;
        --in_left;
        // Resets the converter's shift state after a skipped byte so the next sequence starts
        // clean.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* outp = buffer;
    std::size_t out_left = sizeof buffer;
    // A null input flushes any closing shift sequence the converter still holds.
    iconv(cd, nullptr, nullptr, &outp, &out_left);
    out.append(buffer, static_cast<std::size_t>(outp - buffer));
    g_mime_iconv_close(cd);
    return out;
}

}  // namespace pelso::mime
