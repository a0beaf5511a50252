/*
 * Turns HTML into plain text. html_to_text first calls estimated_html_nesting. Input within
 * max_html_tree_nesting is parsed with Gumbo and walked iteratively by tree_to_text, while deeper
 * input goes to scan_to_text, a linear pass that strips tags. Both paths write through the same
 * TextWriter and the same element tables, so white space collapsing, block line breaks and skipped
 * elements behave alike. After a tree walk, flatten_for_destroy must run before
 * gumbo_destroy_output so that freeing the tree does not recurse as deep as the document.
 */
#include "pelso/mail/mime/html_text.hpp"

#include "pelso/support/text.hpp"

#include <gumbo.h>

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace pelso::mime {

namespace {

// Inline adds no breaks, Line ends the line before and after the element, and Paragraph leaves a
// blank line before and after it.
enum class Layout { Inline, Line, Paragraph };

// The content of these elements never reaches the text.
bool is_skipped(std::string_view tag) {
    return tag == "script" || tag == "style" || tag == "head" || tag == "title" || tag == "template" ||
           tag == "noscript";
}

// Tags in neither table, including unknown ones, are Inline.
Layout layout_of(std::string_view tag) {
    static constexpr std::array<std::string_view, 9> paragraphs = {"p",  "h1", "h2", "h3",        "h4",
                                                                   "h5", "h6", "pre", "blockquote"};
    static constexpr std::array<std::string_view, 25> lines = {
        "address", "article", "aside",  "div",   "dl",      "dt",     "dd",  "fieldset", "figcaption",
        "figure",  "footer",  "form",   "header", "li",     "main",   "nav", "ol",       "section",
        "table",   "tr",      "ul",     "caption", "center", "tbody", "hr"};
    for (auto t : paragraphs)
        if (t == tag) return Layout::Paragraph;
    for (auto t : lines)
        if (t == tag) return Layout::Line;
    return Layout::Inline;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Collects text with collapsed white space and explicit line breaks.
class TextWriter {
public:
    // Preformatted text is copied as it is. Otherwise each run of HTML white space becomes at most
    // one space, written only before the next visible character and never at the start of the text
    // or of a line; "  a \n b " gives "a b" with one space still pending.
    void text(std::string_view s, bool preformatted) {
        if (preformatted) {
            out_.append(s);
            return;
        }
        for (char c : s) {
            if (is_html_space(c)) {
                pending_space_ = true;
                continue;
            }
            if (pending_space_ && !out_.empty() && out_.back() != '\n') out_.push_back(' ');
            pending_space_ = false;
            out_.push_back(c);
        }
    }

    // Ends the current line and leaves at least `count` line breaks at the end of the text.
    void breaks(int count) {
        pending_space_ = false;
        // At the very start of the text no breaks are added, so leading blocks leave no blank
        // lines.
        if (out_.empty()) return;
        while (!out_.empty() && out_.back() == ' ') out_.pop_back();
        int have = 0;
        for (auto it = out_.rbegin(); it != out_.rend() && *it == '\n'; ++it) ++have;
        for (; have < count; ++have) out_.push_back('\n');
    }

    // A <br>: always one more line break.
    void line_break() {
        pending_space_ = false;
        while (!out_.empty() && out_.back() == ' ') out_.pop_back();
        // Unlike breaks, this adds a newline even at the start or after other newlines, so two
        // <br> make a blank line.
        out_.push_back('\n');
    }

    void cell_gap() {
        // Adjacent table cells are separated by one space, unless the cell starts a line.
        if (!out_.empty() && out_.back() != '\n') pending_space_ = true;
    }

    // Removes spaces before each newline, allows at most two newlines in a row (one blank line)
    // and trims the result; "a \n\n\n\nb" becomes "a\n\nb".
    std::string finish() {
        std::string result;
        result.reserve(out_.size());
        int newlines = 0;
        for (char c : out_) {
            if (c == '\n') {
                while (!result.empty() && result.back() == ' ') result.pop_back();
                if (++newlines > 2) continue;
            } else {
                newlines = 0;
            }
            result.push_back(c);
        }
        return std::string(text::trim(result));
    }

private:
    std::string out_;
    bool pending_space_ = false;
};

std::string_view tag_name_of(const GumboElement& e) {
    // An unknown element gives an empty name, which matches no table and is therefore Inline.
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    return {};
}

// Walks the tree depth-first with an explicit stack, so deep trees cannot exhaust the call stack.
// Each Frame records the next child to visit and the element's layout. Breaks are written when an
// element is entered and again when its frame is popped, and pre is passed on so that descendants'
// text is kept verbatim.
std::string tree_to_text(const GumboNode* root) {
    TextWriter w;
    struct Frame {
        const GumboNode* node;
        unsigned next;
        Layout layout;
        bool pre;
    };
    std::vector<Frame> stack{{root, 0, Layout::Inline, false}};
    while (!stack.empty()) {
        // f is only used before push_back, which may reallocate the vector and invalidate the
        // reference.
        Frame& f = stack.back();
        const GumboVector* children = nullptr;
        if (f.node->type == GUMBO_NODE_DOCUMENT) children = &f.node->v.document.children;
        else if (f.node->type == GUMBO_NODE_ELEMENT || f.node->type == GUMBO_NODE_TEMPLATE)
            children = &f.node->v.element.children;
        // A node without children, or with all of them visited, is closed here, so its layout
        // breaks follow its content; the root frame is Inline and adds none.
        if (!children || f.next >= children->length) {
            if (f.layout == Layout::Paragraph) w.breaks(2);
            else if (f.layout == Layout::Line) w.breaks(1);
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(children->data[f.next++]);
        bool pre = f.pre;
        switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_CDATA:
            case GUMBO_NODE_WHITESPACE: w.text(child->v.text.text, pre); break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                std::string_view tag = tag_name_of(child->v.element);
                // A skipped element is never pushed, so its whole subtree is left out.
                if (is_skipped(tag)) break;
                if (tag == "br") {
                    w.line_break();
                    break;
                }
                if (tag == "td" || tag == "th") w.cell_gap();
                Layout layout = layout_of(tag);
                if (layout == Layout::Paragraph) w.breaks(2);
                else if (layout == Layout::Line) w.breaks(1);
                // pre stays set for every descendant of a pre element.
                stack.push_back({child, 0, layout, pre || tag == "pre"});
                break;
            }
            default: break;
        }
    }
    return w.finish();
}

// Gumbo frees its tree recursively; flattening it first keeps that recursion two levels deep.
void flatten_for_destroy(const GumboOptions& options, GumboOutput* output) {
    // Collects every node below the document into all, and sets each visited children vector's
    // length to zero so that no node still holds children. The document's own children array is
    // then replaced by one listing every node, so destroying the document frees each node as a
    // direct child.
    std::vector<GumboNode*> all;
    std::vector<GumboNode*> stack{output->document};
    while (!stack.empty()) {
        GumboNode* n = stack.back();
        stack.pop_back();
        GumboVector* children = nullptr;
        if (n->type == GUMBO_NODE_DOCUMENT) children = &n->v.document.children;
        else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) children = &n->v.element.children;
        if (!children) continue;
        for (unsigned i = 0; i < children->length; ++i) {
            auto* c = static_cast<GumboNode*>(children->data[i]);
            all.push_back(c);
            stack.push_back(c);
        }
        // The length is cleared only after the children are copied, so each node is listed exactly
        // once.
        children->length = 0;
    }
    GumboVector& top = output->document->v.document.children;
    // Allocated through the options' allocator, so the later destroy call can release it with the
    // matching deallocator; the capacity is one more than the node count.
    void** data = static_cast<void**>(options.allocator(options.userdata, sizeof(void*) * (all.size() + 1)));
    if (!data) return;
    for (std::size_t i = 0; i < all.size(); ++i) data[i] = all[i];
    // The old top-level array is freed; its nodes are already in all.
    if (top.data) options.deallocator(options.userdata, top.data);
    top.data = data;
    top.length = static_cast<unsigned>(all.size());
    top.capacity = static_cast<unsigned>(all.size() + 1);
}

bool is_one_of(std::string_view tag, std::initializer_list<std::string_view> tags) {
    for (auto t : tags)
        if (t == tag) return true;
    return false;
}

// Elements that never hold children; a "/>" on any other HTML element is ignored by the parser.
bool is_void(std::string_view tag) {
    return is_one_of(tag, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image",
                           "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

bool is_heading(std::string_view tag) { return is_one_of(tag, {"h1", "h2", "h3", "h4", "h5", "h6"}); }

// Whether the start tag `tag` closes the element `top` when that is the current node, as the HTML
// parser's implied end tags do.
bool closes_current(std::string_view tag, std::string_view top) {
    // A p is closed by most block start tags, so <p>a<div> pops the p before the div is pushed;
    // only the current node is tested, and the caller loops.
    if (top == "p")
        return is_heading(tag) ||
               is_one_of(tag, {"address", "article", "aside", "blockquote", "center", "dd", "details", "dialog",
                               "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form",
                               "header", "hgroup", "li", "listing", "main", "menu", "nav", "ol", "p", "pre",
                               "section", "summary", "ul"});
    if (top == "li") return tag == "li";
    if (top == "dd" || top == "dt") return tag == "dd" || tag == "dt";
    if (top == "option") return tag == "option" || tag == "optgroup";
    if (top == "td" || top == "th") return is_one_of(tag, {"td", "th", "tr", "tbody", "thead", "tfoot"});
    if (top == "tr") return is_one_of(tag, {"tr", "tbody", "thead", "tfoot"});
    if (top == "tbody" || top == "thead" || top == "tfoot") return is_one_of(tag, {"tbody", "thead", "tfoot"});
    if (top == "a") return tag == "a";
    // A heading start tag closes an open heading of any level.
    return is_heading(top) && is_heading(tag);
}

// Inline elements that are neither special nor formatting elements: an end tag closes them on its way
// to its own element, and they are never reopened afterwards.
bool is_passable(std::string_view tag) {
    return is_one_of(tag, {"span", "label", "abbr", "sub", "sup", "cite", "q", "kbd", "var", "samp", "dfn",
                           "mark", "ins", "del", "time", "bdi", "bdo", "data"});
}

// Elements whose start tag the parser may ignore (outside a table, nested forms): their end tag closes
// nothing else, as the element may not exist.
bool may_be_ignored(std::string_view tag) {
    return is_one_of(tag, {"body", "caption", "col", "colgroup", "form", "frame", "frameset", "head", "html",
                           "tbody", "td", "tfoot", "th", "thead", "tr"});
}

// How far below the current node an end tag looks for its element.
constexpr std::size_t max_end_tag_reach = 8;

}  // namespace

std::size_t estimated_html_nesting(std::string_view html) {
    // A model of the open elements that closes one only where the parser surely closes it too, so that
    // end tags which close nothing, "/>" on ordinary elements or unknown tag names cannot hide depth.
    std::vector<std::string> open;
    // max is the deepest the open list has reached; the loop returns early once it passes
    // max_html_tree_nesting.
    std::size_t max = 0;
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        ++i;
        bool closing = i < html.size() && html[i] == '/';
        if (closing) ++i;
        // Only '<' or '</' followed by an ASCII letter is read as a tag; '<!', '<?' and a bare '<'
        // are passed over.
        if (i >= html.size() || !text::is_ascii_alpha(html[i])) continue;
        std::size_t start = i;
        while (i < html.size() && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>') ++i;
        std::string tag = text::ascii_lowercase(html.substr(start, i - start));
        if (closing) {
            // Looks down at most max_end_tag_reach entries. A match closes that element and
            // everything above it, but a may_be_ignored tag closes only when it is the current
            // node. Any entry that is neither passable nor, for </table>, a table part stops the
            // search, and the end tag closes nothing. With open = [div, span, b], </div> stops at
            // b; with [div, span] it passes span and empties the list.
            for (std::size_t k = 0; k < open.size() && k < max_end_tag_reach; ++k) {
                const std::string& node = open[open.size() - 1 - k];
                if (node == tag && (k == 0 || !may_be_ignored(tag))) {
                    open.resize(open.size() - 1 - k);
                    break;
                }
                // A table's end tag also closes the rows and cells left open in it.
                bool table_part = tag == "table" && is_one_of(node, {"caption", "colgroup", "tbody", "td", "tfoot",
                                                                     "th", "thead", "tr"});
                if (!is_passable(node) && !table_part) break;
            }
        } else if (!is_void(tag)) {
            while (!open.empty() && closes_current(tag, open.back())) open.pop_back();
            open.push_back(std::move(tag));
            max = std::max(max, open.size());
            // Past the limit the answer is known.
            if (max > max_html_tree_nesting) return max;
        }
    }
    return max;
}

namespace {

// The offset of the next "</tag" (ASCII case ignored) at or after `from`, or the end.
std::size_t find_end_tag(std::string_view html, std::string_view tag, std::size_t from) {
    while ((from = html.find("</", from)) != std::string_view::npos) {
        if (text::istarts_with(html.substr(from + 2), tag)) return from;
        from += 2;
    }
    // Without an end tag, the rest of the input is skipped.
    return html.size();
}

// Called with i at '&'. When a ';' lies within ten bytes, decodes a numeric reference or one of
// six named ones, matching names case-insensitively, and moves i past the ';'. Otherwise only the
// '&' is consumed and kept as text. A numeric value must be all digits, non-zero, at most U+10FFFF
// and outside the surrogate range: &#x41; appends 'A', while &#xD800; stays as text.
void append_entity(std::string& out, std::string_view html, std::size_t& i) {
    static const std::pair<std::string_view, std::string_view> named[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xc2\xa0"}};
    auto semi = html.find(';', i);
    if (semi != std::string_view::npos && semi - i <= 10) {
        std::string_view name = html.substr(i + 1, semi - i - 1);
        if (!name.empty() && name[0] == '#') {
            bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            std::string digits(name.substr(hex ? 2 : 1));
            char* end = nullptr;
            unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            if (end && *end == '\0' && cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                text::append_utf8(out, static_cast<char32_t>(cp));
                i = semi + 1;
                return;
            }
        }
        for (const auto& [n, v] : named)
            if (text::iequals(name, n)) {
                out.append(v);
                i = semi + 1;
                return;
            }
    }
    out.push_back('&');
    ++i;
}

// The linear reading for documents too deep for a tree: tags dropped, skipped elements' content
// left out, block tags turned into line breaks, common entities decoded.
std::string scan_to_text(std::string_view html) {
    TextWriter w;
    // Text and decoded entities gather in chunk and are flushed into the writer before each tag,
    // so the tag's breaks follow the text before it.
    std::string chunk;
    std::size_t i = 0;
    auto flush = [&] {
        w.text(chunk, false);
        chunk.clear();
    };
    while (i < html.size()) {
        char c = html[i];
        if (c == '&') {
            append_entity(chunk, html, i);
            continue;
        }
        if (c != '<') {
            chunk.push_back(c);
            ++i;
            continue;
        }
        if (html.compare(i, 4, "<!--") == 0) {
            auto end = html.find("-->", i + 4);
            i = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        std::size_t j = i + 1;
        bool closing = j < html.size() && html[j] == '/';
        if (closing) ++j;
        std::size_t start = j;
        while (j < html.size() && (text::is_ascii_alpha(html[j]) || (j > start && html[j] >= '0' && html[j] <= '9'))) ++j;
        // A '<' not followed by a letter or '!' is literal text, as in "a < b".
        if (j == start && !(j < html.size() && html[j] == '!')) {
            chunk.push_back(c);
            ++i;
            continue;
        }
        std::string tag = text::ascii_lowercase(html.substr(start, j - start));
        auto close = html.find('>', j);
        // The tag runs to the next '>' regardless of quotes; an unclosed tag ends the input.
        i = close == std::string_view::npos ? html.size() : close + 1;
        flush();
        // The content of a skipped element is dropped up to its end tag, which is then read as an
        // ordinary tag.
        if (!closing && is_skipped(tag)) {
            i = find_end_tag(html, tag, i);
            continue;
        }
        if (tag == "br") {
            w.line_break();
        } else if (tag == "td" || tag == "th") {
            w.cell_gap();
        } else if (auto layout = layout_of(tag); layout != Layout::Inline) {
            w.breaks(layout == Layout::Paragraph ? 2 : 1);
        }
    }
    flush();
    return w.finish();
}

}  // namespace

std::string html_to_text(std::string_view html) {
    // The estimate comes first, so a document judged too deep is never parsed into a tree.
    if (estimated_html_nesting(html) > max_html_tree_nesting) return scan_to_text(html);
    GumboOptions options = kGumboDefaultOptions;
    // Each recorded parse error copies the open-element stack; none are needed here.
    options.max_errors = 0;
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    // The walk must finish before flatten_for_destroy, since flattening empties every element's
    // children.
    std::string text = tree_to_text(output->document);
    flatten_for_destroy(options, output);
    gumbo_destroy_output(&options, output);
    return text;
}

}  // namespace pelso::mime
