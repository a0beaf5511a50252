/*
 * Finds and rewrites resource references in HTML so that inline images from a MIME message can be
 * embedded as data URLs. scan walks the markup tag by tag, skipping comments and the bodies of
 * raw-text elements. For each tag it reports the byte range of every reference attribute value and
 * of every url(...) inside a style attribute. The public functions are all built on scan: one
 * yields the raw values, one collects them lowercased into a set, and one splices in replacements
 * looked up by lowercased value. resolve_inline_images_from_raw uses that set to keep only the
 * image parts the HTML actually references, then hands its replacement map to the rewriter.
 */
#include "pelso/mail/mime/html_resources.hpp"

#include "pelso/support/text.hpp"
#include "pelso/mail/mime/attachments.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/support/base64.hpp"
#include "pelso/support/error.hpp"

#include <array>
#include <functional>
#include <vector>

namespace pelso::mime {

namespace {

// Error code thrown by the rewriter when the output would pass max_resolved_html_bytes.
constexpr std::string_view kTooLarge = "mime_resolved_html_too_large";
constexpr std::array<std::string_view, 5> kReferenceAttributes = {"src", "href", "data", "poster", "background"};
// The content of these elements is not scanned for tags; raw_text_element_end jumps past it, so a
// '<' inside a script or textarea is not read as markup.
constexpr std::array<std::string_view, 9> kRawTextElements = {"script",  "style",    "title",    "textarea", "xmp",
                                                              "iframe", "noembed", "noframes", "plaintext"};

// The first '>' at or after `from` outside quoted runs.
std::size_t tag_close(std::string_view html, std::size_t from) {
    // Holds the open quote character, or 0 outside quotes, so a '>' inside either kind of quote
    // does not end the tag; in <a title="x>y"> the result is the '>' after the closing quote.
    char quote = 0;
    for (std::size_t i = from; i < html.size(); ++i) {
        char c = html[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    // An unterminated tag or quote lands here, and callers treat npos as the end of scanning.
    return std::string_view::npos;
}

using Visit = std::function<void(std::size_t begin, std::size_t end)>;

// Searches the style value spanning [begin, end) for a case-insensitive url( and reports each
// URL's range, translated back to offsets in html. A quoted URL must be followed, after optional
// white space, by ')'. An unquoted URL runs up to the first ')' and keeps any trailing white
// space. Any malformed or unterminated url( ends the search for the rest of the value.
void style_urls(std::string_view html, std::size_t begin, std::size_t end, const Visit& visit) {
    std::string_view v = html.substr(begin, end - begin);
    std::size_t k = 0;
    // k + 4 <= size keeps the four-byte window inside the value; in background:URL( "a.png" ) the
    // match at URL( reports the range of a.png without its quotes.
    while (k + 4 <= v.size()) {
        if (!text::iequals(v.substr(k, 4), "url(")) {
            ++k;
            continue;
        }
        std::size_t j = k + 4;
        while (j < v.size() && text::is_ascii_whitespace(v[j])) ++j;
        if (j >= v.size()) return;
        std::size_t url_begin = 0;
        std::size_t url_end = 0;
        if (v[j] == '"' || v[j] == '\'') {
            url_begin = j + 1;
            url_end = v.find(v[j], url_begin);
            if (url_end == std::string_view::npos) return;
            j = url_end + 1;
            while (j < v.size() && text::is_ascii_whitespace(v[j])) ++j;
            if (j >= v.size() || v[j] != ')') return;
        } else {
            url_begin = j;
            url_end = v.find(')', j);
            if (url_end == std::string_view::npos) return;
            j = url_end;
        }
        // An empty url() reports nothing; k resumes after the ')' so the same text is not matched
        // again.
        if (url_end > url_begin) visit(begin + url_begin, begin + url_end);
        k = j + 1;
    }
}

// Walks the tags of `html` and calls `visit` with the byte range of every reference value.
void scan(std::string_view html, const Visit& visit) {
    std::size_t pos = 0;
    while (pos < html.size()) {
        std::size_t lt = html.find('<', pos);
        // A '<' as the last byte cannot start a tag, so scanning stops.
        if (lt == std::string_view::npos || lt + 1 >= html.size()) return;
        // A comment is skipped whole, and an unclosed comment hides the rest of the document.
        if (html.substr(lt).starts_with("<!--")) {
            std::size_t close = html.find("-->", lt + 4);
            if (close == std::string_view::npos) return;
            pos = close + 3;
            continue;
        }
        std::size_t gt = tag_close(html, lt + 1);
        if (gt == std::string_view::npos) return;
        std::size_t i = lt + 1;
        while (i < gt && text::is_ascii_whitespace(html[i])) ++i;
        // Declarations, end tags and processing instructions have no attributes to report; the
        // loop below skips past the tag name.
        if (i < gt && html[i] != '!' && html[i] != '/' && html[i] != '?') {
            while (i < gt && !text::is_ascii_whitespace(html[i])) ++i;
            for (;;) {
                while (i < gt && text::is_ascii_whitespace(html[i])) ++i;
                // A '/' ends the attribute list, as in a self-closing tag.
                if (i >= gt || html[i] == '/') break;
                std::size_t name_begin = i;
                while (i < gt && !text::is_ascii_whitespace(html[i]) && html[i] != '/' && html[i] != '=') ++i;
                std::string name = text::ascii_lowercase(html.substr(name_begin, i - name_begin));
                while (i < gt && text::is_ascii_whitespace(html[i])) ++i;
                // An attribute without '=' has no value, so the loop goes on to the next attribute
                // from the current position.
                if (i >= gt || html[i] != '=') continue;
                ++i;
                while (i < gt && text::is_ascii_whitespace(html[i])) ++i;
                if (i >= gt) break;
                std::size_t value_begin = 0;
                std::size_t value_end = 0;
                if (html[i] == '"' || html[i] == '\'') {
                    value_begin = i + 1;
                    value_end = html.find(html[i], value_begin);
                    // A quoted value is clipped at the tag end, and i then steps past the closing
                    // quote.
                    if (value_end == std::string_view::npos || value_end > gt) value_end = gt;
                    i = value_end < gt ? value_end + 1 : gt;
                } else {
                    value_begin = i;
                    while (i < gt && !text::is_ascii_whitespace(html[i])) ++i;
                    value_end = i;
                }
                // Empty values such as src="" are never reported.
                if (value_end <= value_begin) continue;
                // Names were lowercased above, so SRC and src both match; a style value is
                // searched separately for url() references.
                for (auto attribute : kReferenceAttributes)
                    if (name == attribute) visit(value_begin, value_end);
                if (name == "style") style_urls(html, value_begin, value_end, visit);
            }
        }
        // After a raw-text element, scanning resumes past its end tag rather than its start tag,
        // so markup-like text inside it is ignored; otherwise it resumes just past '>'.
        pos = raw_text_element_end(html, lt, gt + 1).value_or(gt + 1);
    }
}

bool is_raw_text_name(std::string_view name) {
    for (auto raw : kRawTextElements)
        if (text::iequals(name, raw)) return true;
    return false;
}

}  // namespace

// For a start tag spanning [tag_start, tag_end), returns the offset just past the matching end tag
// if the tag opens a raw-text element, or nullopt otherwise. An end tag gives an empty name and
// therefore nullopt. The end tag must match the name case-insensitively and be followed by white
// space, '/', '>' or the end of input, so </scriptx> does not count. For plaintext, or when the
// end tag is missing or unterminated, the element runs to the end of html.
std::optional<std::size_t> raw_text_element_end(std::string_view html, std::size_t tag_start, std::size_t tag_end) {
    std::size_t i = tag_start + 1;
    while (i < html.size() && !text::is_ascii_whitespace(html[i]) && html[i] != '/' && html[i] != '>') ++i;
    std::string_view name = html.substr(tag_start + 1, i - tag_start - 1);
    if (name.empty() || !is_raw_text_name(name)) return std::nullopt;
    if (text::iequals(name, "plaintext")) return html.size();
    for (std::size_t at = html.find("</", tag_end); at != std::string_view::npos; at = html.find("</", at + 1)) {
        std::size_t after = at + 2 + name.size();
        if (after > html.size() || !text::iequals(html.substr(at + 2, name.size()), name)) continue;
        if (after < html.size() && !text::is_ascii_whitespace(html[after]) && html[after] != '/' && html[after] != '>') continue;
        std::size_t close = tag_close(html, at + 1);
        return close == std::string_view::npos ? html.size() : close + 1;
    }
    return html.size();
}

void for_each_html_resource_reference(std::string_view html, const std::function<void(std::string_view)>& visit) {
    scan(html, [&](std::size_t begin, std::size_t end) { visit(html.substr(begin, end - begin)); });
}

// Values are lowercased and duplicates collapse, so lookups against this set must lowercase too.
std::set<std::string> html_resource_references(std::string_view html) {
    std::set<std::string> out;
    scan(html, [&](std::size_t begin, std::size_t end) {
        out.insert(text::ascii_lowercase(html.substr(begin, end - begin)));
    });
    return out;
}

// Copies html and replaces each reference whose lowercased value is a key in replacements, copying
// the text between matches verbatim. scan reports ranges in increasing order, and copied depends
// on that to splice the pieces in sequence. Throws a budget Error as soon as the output would pass
// max_resolved_html_bytes.
std::string rewrite_html_resource_references(std::string_view html,
                                             const std::map<std::string, std::string>& replacements) {
    // With nothing to replace, the input is returned unchanged and no size limit is applied.
    if (replacements.empty()) return std::string(html);
    std::string out;
    out.reserve(html.size());
    std::size_t copied = 0;
    auto append = [&](std::string_view piece) {
        // The limit is checked by subtraction, so no sum can overflow; out.size() starts at zero
        // and so never exceeds the limit.
        if (piece.size() > max_resolved_html_bytes - out.size()) throw Error(std::string(kTooLarge), ErrorKind::budget);
        out.append(piece);
    };
    scan(html, [&](std::size_t begin, std::size_t end) {
        auto it = replacements.find(text::ascii_lowercase(html.substr(begin, end - begin)));
        if (it == replacements.end()) return;
        append(html.substr(copied, begin - copied));
        append(it->second);
        copied = end;
    });
    append(html.substr(copied));
    return out;
}

// Each attachment part that is an undamaged binary image with a supported transfer encoding
// becomes a base64 data URL. That URL is mapped from the part's Content-ID (as cid:...) and
// Content-Location, but only for the forms the HTML references.
std::string resolve_inline_images_from_raw(std::string html, const ParsedMessage& message, std::string_view raw) {
    std::set<std::string> references = html_resource_references(html);
    std::map<std::string, std::string> replacements;
    for (const auto& [index, path] : attachment_part_paths(message)) {
        // Indices outside message.parts are ignored.
        if (index >= message.parts.size()) continue;
        const ParsedPart& part = message.parts[index];
        if (part.encoding_problem || (part.kind != BodyKind::Binary && part.kind != BodyKind::InlineBinary) ||
            !has_supported_transfer_encoding(part))
            continue;
        std::string type = mime_type(part);
        if (!type.starts_with("image/")) continue;
        std::vector<std::string> kept;
        if (part.content_id) {
            // Angle brackets are stripped from both ends, so <a@b> becomes cid:a@b.
            std::string_view id = text::trim(*part.content_id);
            while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
            while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
            kept.push_back("cid:" + std::string(id));
        }
        if (part.content_location) kept.push_back(*part.content_location);
        // Drops empty names and names the HTML never uses, compared lowercased as in the set; a
        // part with nothing left is not decoded at all.
        std::erase_if(kept, [&](const std::string& r) { return r.empty() || !references.count(text::ascii_lowercase(r)); });
        if (kept.empty()) continue;
        auto bytes = decoded_part_bytes(raw, part);
        // A part whose bytes cannot be decoded from raw is left unreferenced.
        if (!bytes) continue;
        std::string url = "data:" + type + ";base64," + base64_encode(*bytes);
        // try_emplace keeps the first part for a given name, so a later part with the same
        // Content-ID does not replace it.
        for (const auto& r : kept) replacements.try_emplace(text::ascii_lowercase(r), url);
    }
    return rewrite_html_resource_references(html, replacements);
}

}  // namespace pelso::mime
