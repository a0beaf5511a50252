/*
 * Finds and rewrites resource references in HTML with a lightweight scanner. walk moves from tag
 * to tag, skipping comments and the contents of raw-text elements. For each tag, tag_references
 * gives the byte ranges of reference attribute values and of url(...) targets in style attributes.
 * The listing functions hand those ranges out as text; the rewriting function swaps matching
 * ranges and copies everything else through, within the kMaxResolvedHtmlBytes budget.
 */
#include "pelso/mail/mime/html_references.hpp"

#include "mail/mime/text_util.hpp"

#include "pelso/support/error.hpp"

#include <array>
#include <utility>
#include <vector>

namespace pelso::mime {

namespace {

using Range = std::pair<std::size_t, std::size_t>;

// Attributes whose whole value is taken as one reference; style is handled on its own through its
// url(...) targets.
constexpr std::array<std::string_view, 5> kReferenceAttributes{"src", "href", "data", "poster", "background"};
// Elements whose content is raw text, so a "<" inside them does not start a tag.
constexpr std::array<std::string_view, 9> kRawTextElements{"script",   "style",    "title",
                                                          "textarea", "xmp",      "iframe",
                                                          "noembed",  "noframes", "plaintext"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

using text::iequals;
std::string lower(std::string_view s) { return text::ascii_lowercase(s); }

std::size_t skip_space(std::string_view s, std::size_t i, std::size_t end) {
    while (i < end && is_space(s[i])) ++i;
    return i;
}

// The first ">" at or after `from` that is not inside single or double quotes.
std::size_t unquoted_gt(std::string_view s, std::size_t from) {
    // Quote tracking keeps a ">" inside a value such as title="a>b" from ending the tag.
    char quote = 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

void style_urls(std::string_view s, std::size_t begin, std::size_t end, std::vector<Range>& out) {
    std::size_t j = begin;
    // Needs four bytes left for "url(", which is matched without regard to case.
    while (j + 4 <= end) {
        if (!iequals(s.substr(j, 4), "url(")) {
            ++j;
            continue;
        }
        std::size_t k = skip_space(s, j + 4, end);
        if (k >= end) return;
        std::size_t url_begin = 0;
        std::size_t url_end = 0;
        // Quoted form: the URL lies between the quotes and must be followed, after optional space,
        // by ")"; otherwise scanning of this value stops.
        if (s[k] == '"' || s[k] == '\'') {
            std::size_t close = s.substr(0, end).find(s[k], k + 1);
            if (close == std::string_view::npos) return;
            std::size_t m = skip_space(s, close + 1, end);
            if (m >= end || s[m] != ')') return;
            url_begin = k + 1;
            url_end = close;
            j = m + 1;
        } else {
            // Unquoted form runs up to the first ")", with leading space already skipped; "url(
            // a.png)" yields "a.png".
            std::size_t paren = s.substr(0, end).find(')', k);
            if (paren == std::string_view::npos) return;
            url_begin = k;
            url_end = paren;
            j = paren + 1;
        }
        if (url_end > url_begin) out.emplace_back(url_begin, url_end);
    }
}

// The references of the tag whose text is [lt, gt] (gt is its ">"), as byte ranges of `s`.
std::vector<Range> tag_references(std::string_view s, std::size_t lt, std::size_t gt) {
    std::vector<Range> refs;
    std::size_t i = skip_space(s, lt + 1, gt);
    // Comments, declarations, end tags and processing instructions carry no references.
    if (i >= gt || s[i] == '!' || s[i] == '/' || s[i] == '?') return refs;
    while (i < gt && !is_space(s[i]) && s[i] != '>') ++i;
    for (;;) {
        i = skip_space(s, i, gt);
        if (i >= gt || s[i] == '/' || s[i] == '>') break;
        std::size_t name_begin = i;
        while (i < gt && !is_space(s[i]) && s[i] != '/' && s[i] != '=' && s[i] != '>') ++i;
        std::string name = lower(s.substr(name_begin, i - name_begin));
        i = skip_space(s, i, gt);
        if (i >= gt || s[i] != '=') continue;
        i = skip_space(s, i + 1, gt);
        if (i >= gt) break;
        std::size_t value_begin = 0;
        std::size_t value_end = 0;
        if (s[i] == '"' || s[i] == '\'') {
            // A quote that does not close before the tag's ">" takes the value to the end of the
            // tag.
            std::size_t close = s.substr(0, gt).find(s[i], i + 1);
            value_begin = i + 1;
            value_end = close == std::string_view::npos ? gt : close;
            i = close == std::string_view::npos ? gt : close + 1;
        } else {
            value_begin = i;
            while (i < gt && !is_space(s[i]) && s[i] != '>') ++i;
            value_end = i;
        }
        if (value_end <= value_begin) continue;
        bool reference = false;
        for (auto a : kReferenceAttributes) reference = reference || name == a;
        // Ranges are pushed left to right and never overlap, which the rewrite relies on when it
        // copies the text between them.
        if (reference) refs.emplace_back(value_begin, value_end);
        else if (name == "style") style_urls(s, value_begin, value_end, refs);
    }
    return refs;
}

// Walks the HTML and hands every tag that has references to `on_tag` (its extent [lt, tag_end) and
// the references' ranges).
template <class OnTag>
void walk(std::string_view s, OnTag&& on_tag) {
    std::size_t pos = 0;
    for (;;) {
        std::size_t lt = s.find('<', pos);
        if (lt == std::string_view::npos || lt + 1 >= s.size()) return;
        if (s.substr(lt).starts_with("<!--")) {
            std::size_t close = s.find("-->", lt + 4);
            // An unterminated comment ends the walk, so nothing after it is reported.
            if (close == std::string_view::npos) return;
            pos = close + 3;
            continue;
        }
        std::size_t gt = unquoted_gt(s, lt + 1);
        if (gt == std::string_view::npos) return;
        std::vector<Range> refs = tag_references(s, lt, gt);
        if (!refs.empty()) on_tag(lt, gt + 1, refs);
        // After a raw-text start tag, scanning resumes past its end tag, so references inside
        // script or style content are not reported.
        pos = raw_text_element_end(s, lt, gt + 1).value_or(gt + 1);
    }
}

}  // namespace

std::optional<std::size_t> raw_text_element_end(std::string_view s, std::size_t tag_start, std::size_t tag_end) {
    std::size_t i = tag_start + 1;
    while (i < s.size() && !is_space(s[i]) && s[i] != '/' && s[i] != '>') ++i;
    // End tags give an empty name here, because the scan stops at the "/" right after "<".
    std::string_view name = s.substr(tag_start + 1, i - tag_start - 1);
    bool raw = false;
    for (auto e : kRawTextElements) raw = raw || iequals(name, e);
    if (!raw || name.empty()) return std::nullopt;
    // plaintext has no end tag; everything after it is raw text.
    if (iequals(name, "plaintext")) return s.size();
    for (std::size_t at = s.find("</", tag_end); at != std::string_view::npos; at = s.find("</", at + 1)) {
        std::size_t after = at + 2 + name.size();
        if (after > s.size() || !iequals(s.substr(at + 2, name.size()), name)) continue;
        // The name must end at space, "/", ">" or the end of the text, so "</styles" does not
        // close style.
        if (after < s.size() && !is_space(s[after]) && s[after] != '/' && s[after] != '>') continue;
        std::size_t gt = unquoted_gt(s, at + 1);
        // E.g. "<style>a<b</style>x" with tag_end 7 finds "</" at 10 and returns 18, just past its
        // ">".
        return gt == std::string_view::npos ? s.size() : gt + 1;
    }
    return s.size();
}

void for_each_html_resource_reference(std::string_view html, const std::function<void(std::string_view)>& visit) {
    walk(html, [&](std::size_t, std::size_t, const std::vector<Range>& refs) {
        for (auto [b, e] : refs) visit(html.substr(b, e - b));
    });
}

std::set<std::string> html_resource_references(std::string_view html) {
    std::set<std::string> out;
    // References are lowercased, so "A.PNG" and "a.png" become one entry.
    for_each_html_resource_reference(html, [&](std::string_view ref) { out.insert(lower(ref)); });
    return out;
}

std::string rewrite_html_resource_references(std::string_view html,
                                             const std::map<std::string, std::string>& replacements) {
    // An empty map returns the input as it is, without the size limit being applied.
    if (replacements.empty()) return std::string(html);
    std::string out;
    out.reserve(std::min(html.size(), kMaxResolvedHtmlBytes));
    auto append = [&out](std::string_view piece) {
        // Written as a subtraction so it cannot overflow; out never grows past the limit.
        if (piece.size() > kMaxResolvedHtmlBytes - out.size())
            throw Error("mime_resolved_html_too_large", ErrorKind::budget);
        out.append(piece);
    };
    std::size_t copied = 0;
    walk(html, [&](std::size_t tag_start, std::size_t tag_end, const std::vector<Range>& refs) {
        std::vector<std::pair<Range, const std::string*>> found;
        for (const Range& r : refs) {
            // Lookups use the lowercased reference, so only keys written in lowercase can match.
            auto it = replacements.find(lower(html.substr(r.first, r.second - r.first)));
            if (it != replacements.end()) found.emplace_back(r, &it->second);
        }
        if (found.empty()) return;
        // The tag is rebuilt on its own first so that a tag alone larger than the limit is refused
        // before anything is appended.
        std::string tag;
        std::size_t at = tag_start;
        for (const auto& [range, text] : found) {
            std::size_t grow = (range.first - at) + text->size();
            if (grow > kMaxResolvedHtmlBytes - tag.size())
                throw Error("mime_resolved_html_too_large", ErrorKind::budget);
            tag.append(html.substr(at, range.first - at));
            tag.append(*text);
            at = range.second;
        }
        if (tag_end - at > kMaxResolvedHtmlBytes - tag.size())
            throw Error("mime_resolved_html_too_large", ErrorKind::budget);
        tag.append(html.substr(at, tag_end - at));
        append(html.substr(copied, tag_start - copied));
        append(tag);
        copied = tag_end;
    });
    // The tail after the last rewritten tag is copied too; when nothing matched this is the whole
    // input, which still throws if it exceeds the limit.
    append(html.substr(copied));
    return out;
}

}  // namespace pelso::mime
