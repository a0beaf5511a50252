/*
 * Parses IMAP server responses into ImapResponseItem records. read_all groups raw lines: a line
 * announcing a literal is joined with the following lines until one does not, and each group goes
 * to read_one with its literal data. read_one sorts out continuation, tagged and untagged
 * responses. It reads status codes in brackets, FETCH item lists through read_fetch_items, and
 * other responses as generic value lists. ValueReader walks the text segments and steps into the
 * matching literal at each "{n}" marker, with limits on nesting depth and value count. Most parse
 * errors are recorded on the item; a missing or extra literal is thrown.
 */
#include "pelso/mail/imap/response.hpp"

#include "mail/imap/text.hpp"
#include "pelso/support/error.hpp"

namespace pelso::imap {

namespace {

// Compared with names already uppercased by the caller.
constexpr std::string_view kStatusNames[] = {"OK", "NO", "BAD", "PREAUTH", "BYE"};

bool is_status_name(std::string_view upper) {
    for (auto name : kStatusNames)
        if (upper == name) return true;
    return false;
}

// Characters that end an atom. '[' and '"' are not among them, so they stay inside an atom.
bool is_atom_end(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '(' || c == ')';
}

std::string_view strip_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

Error malformed(std::string what) { return Error("IMAP response is malformed: " + what, ErrorKind::protocol); }

// A cursor over one response: text segments with a literal after each but the last. Reading never
// recurses deeper than kMaxResponseValueDepth and never builds more than kMaxResponseValues values.
class ValueReader {
public:
    // Segment i is followed by literals_[i]; a reader over one segment has no literals. Texts and
    // literals are views, so their storage must outlive the reader.
    ValueReader(std::vector<std::string_view> texts, std::vector<std::string_view> literals)
        : texts_(std::move(texts)), literals_(std::move(literals)) {}

    std::string_view rest() const { return texts_[seg_].substr(pos_); }
    bool segment_done() const { return pos_ >= texts_[seg_].size(); }
    bool at_end() const { return segment_done() && seg_ + 1 >= texts_.size(); }
    // Has no bounds check; callers test segment_done() first.
    char peek() const { return texts_[seg_][pos_]; }
    void advance(std::size_t n = 1) { pos_ += n; }
    std::size_t values_read() const { return count_; }

    // Repeats because white_space_length measures one run at a time, and stops at the segment's
    // end, never crossing into a literal.
    void skip_space() {
        while (!segment_done()) {
            std::size_t n = text::white_space_length(rest());
            if (n == 0) break;
            pos_ += n;
        }
    }

    // Skips white space and tells whether a value follows in this segment (a literal marker counts).
    bool more() {
        skip_space();
        return !segment_done();
    }

    // count_ is raised before anything is read, so every value started counts toward the limit,
    // failed ones included. "(a (b))" read at depth 0 reads four values and reaches depth 2 for b.
    ImapValue read(std::size_t depth) {
        if (depth >= kMaxResponseValueDepth) throw malformed("lists nested too deeply");
        if (++count_ > kMaxResponseValues) throw malformed("too many values");
        skip_space();
        if (segment_done()) throw malformed("value expected at end of line");
        char c = peek();
        if (c == '"') return ImapValue::quoted(read_quoted());
        if (c == '(') {
            advance();
            std::vector<ImapValue> items;
            for (;;) {
                skip_space();
                if (segment_done()) throw malformed("list is not closed");
                if (peek() == ')') {
                    advance();
                    return ImapValue::list(std::move(items));
                }
                items.push_back(read(depth + 1));
            }
        }
        if (c == ')') throw malformed("unexpected \")\"");
        if (c == '{') {
            // A '{' that is not a valid literal marker ending the segment, such as "{abc", is read
            // as an atom instead.
            if (auto literal = take_literal()) return ImapValue::literal(std::string(*literal));
        }
        std::string word = read_atom();
        // NIL is matched ignoring case, and the server's spelling is kept in text.
        if (text::iequals(word, "NIL")) return ImapValue{ImapValue::Kind::Nil, std::move(word), {}};
        return ImapValue::atom(std::move(word));
    }

    // Reads past one value as read() would, with the same checks and failures, building nothing.
    void skip(std::size_t depth) {
        if (depth >= kMaxResponseValueDepth) throw malformed("lists nested too deeply");
        if (++count_ > kMaxResponseValues) throw malformed("too many values");
        skip_space();
        if (segment_done()) throw malformed("value expected at end of line");
        char c = peek();
        if (c == '"') {
            skip_quoted();
            return;
        }
        if (c == '(') {
            advance();
            for (;;) {
                skip_space();
                if (segment_done()) throw malformed("list is not closed");
                if (peek() == ')') {
                    advance();
                    return;
                }
                skip(depth + 1);
            }
        }
        if (c == ')') throw malformed("unexpected \")\"");
        if (c == '{' && take_literal()) return;
        // Anything else, including a word starting with '{' that is not a marker, is skipped up to
        // the next atom end.
        std::string_view t = texts_[seg_];
        while (pos_ < t.size() && !is_atom_end(t[pos_])) ++pos_;
    }

    // Can return an empty string when the cursor sits on a space or a parenthesis.
    std::string read_atom() {
        std::size_t start = pos_;
        std::string_view t = texts_[seg_];
        while (pos_ < t.size() && !is_atom_end(t[pos_])) ++pos_;
        return std::string(t.substr(start, pos_ - start));
    }

    // A FETCH item name: an atom that may carry a bracketed section with spaces and lists inside
    // ("BODY[HEADER.FIELDS (FROM TO)]") and a partial origin ("<0>").
    std::string read_item_name() {
        // Inside brackets, spaces and parentheses do not end the name, and a ']' inside a quoted
        // string with backslash escapes does not close the section. "BODY[HEADER.FIELDS (FROM
        // TO)]<0>" is read whole. An unclosed '[' throws.
        std::size_t start = pos_;
        std::string_view t = texts_[seg_];
        while (pos_ < t.size() && !is_atom_end(t[pos_])) {
            if (t[pos_] == '[') {
                bool quoted = false;
                for (++pos_; pos_ < t.size(); ++pos_) {
                    char c = t[pos_];
                    if (quoted) {
                        if (c == '\\') ++pos_;
                        else if (c == '"') quoted = false;
                    } else if (c == '"') {
                        quoted = true;
                    } else if (c == ']') {
                        break;
                    }
                }
                if (pos_ >= t.size()) throw malformed("section is not closed");
            }
            ++pos_;
        }
        return std::string(t.substr(start, pos_ - start));
    }

private:
    // A backslash consumes the next character, so an escaped quote does not close the string. A
    // string running to the segment's end throws.
    void skip_quoted() {
        std::string_view t = texts_[seg_];
        for (++pos_; pos_ < t.size(); ++pos_) {
            char c = t[pos_];
            if (c == '\\') {
                if (++pos_ >= t.size()) break;
            } else if (c == '"') {
                ++pos_;
                return;
            }
        }
        throw malformed("quoted string is not closed");
    }

    // Each backslash is dropped and the character after it kept, so the quoted text a\"b yields
    // a"b.
    std::string read_quoted() {
        std::string_view t = texts_[seg_];
        std::string out;
        for (++pos_; pos_ < t.size(); ++pos_) {
            char c = t[pos_];
            if (c == '\\') {
                if (++pos_ >= t.size()) break;
                out.push_back(t[pos_]);
            } else if (c == '"') {
                ++pos_;
                return out;
            } else {
                out.push_back(c);
            }
        }
        throw malformed("quoted string is not closed");
    }

    // "{n}" or "{n+}" ending the segment announces the literal that follows it.
    std::optional<std::string_view> take_literal() {
        std::string_view r = rest();
        if (seg_ + 1 >= texts_.size() || !literal_length(r) || r.find('{', 1) != std::string_view::npos)
            return std::nullopt;
        std::string_view data = literals_[seg_];
        ++seg_;
        pos_ = 0;
        return data;
    }

    std::vector<std::string_view> texts_;
    std::vector<std::string_view> literals_;
    // Index of the current text segment; pos_ is the offset within it and count_ the number of
    // values started.
    std::size_t seg_ = 0;
    std::size_t pos_ = 0;
    std::size_t count_ = 0;
};

// Keeps items for which has_text() holds, in order, and drops the others.
std::vector<std::string> string_list(const ImapValue& value) {
    std::vector<std::string> out;
    for (const auto& item : value.items)
        if (item.has_text()) out.push_back(item.text);
    return out;
}

// "BODY[section]<origin>" split into its parts; none for any other name.
std::optional<std::pair<std::string, std::optional<std::uint64_t>>> body_section_name(std::string_view name) {
    if (!text::istarts_with(name, "BODY[") && !text::istarts_with(name, "BINARY[")) return std::nullopt;
    std::size_t open = name.find('[');
    std::size_t close = name.rfind(']');
    if (close == std::string_view::npos || close < open) return std::nullopt;
    std::string section(name.substr(open + 1, close - open - 1));
    std::optional<std::uint64_t> origin;
    std::string_view tail = name.substr(close + 1);
    if (tail.size() > 2 && tail.front() == '<' && tail.back() == '>')
        origin = text::parse_unsigned<std::uint64_t>(tail.substr(1, tail.size() - 2));
    return std::make_pair(std::move(section), origin);
}

// A known name whose value has the wrong shape, such as a FLAGS value that is not a list, falls
// through to other. A non-numeric UID or size leaves an empty optional. Only the first
// BODYSTRUCTURE is kept, and MODSEQ takes the first number of its list.
void store_fetch_item(FetchItems& out, std::string upper, ImapValue value) {
    if (upper == "UID") {
        out.uid = value.number32();
    } else if (upper == "FLAGS" && value.is_list()) {
        out.flags = string_list(value);
    } else if (upper == "INTERNALDATE" && value.has_text()) {
        out.internal_date = value.text;
    } else if (upper == "RFC822.SIZE") {
        out.rfc822_size = value.number64();
    } else if (upper == "BODYSTRUCTURE") {
        if (!out.body_structure) out.body_structure = std::move(value);
    } else if (upper == "X-GM-LABELS" && value.is_list()) {
        out.gmail_labels = string_list(value);
    } else if (upper == "X-GM-MSGID") {
        out.gmail_msgid = value.number64();
    } else if (upper == "X-GM-THRID") {
        out.gmail_thrid = value.number64();
    } else if (upper == "MODSEQ" && value.is_list() && !value.items.empty()) {
        out.modseq = value.items.front().number64();
    } else {
        out.other.emplace_back(std::move(upper), std::move(value));
    }
}

// With `uid_only`, only the UID item is built; the others are skipped.
FetchItems read_fetch_items(ValueReader& reader, std::uint32_t sequence, bool uid_only) {
    // current names the item being read, or "FETCH" before any name, so a failure records where it
    // happened. Items read before the failure are kept.
    FetchItems out;
    out.sequence = sequence;
    std::string current = "FETCH";
    try {
        reader.skip_space();
        if (reader.segment_done() || reader.peek() != '(') throw malformed("FETCH data is not a list");
        reader.advance();
        for (;;) {
            reader.skip_space();
            if (reader.segment_done()) throw malformed("FETCH list is not closed");
            if (reader.peek() == ')') break;
            std::string name = reader.read_item_name();
            if (name.empty()) throw malformed("FETCH item name expected");
            current = text::ascii_uppercase(name);
            // Skipped items still pass the depth, count and syntax checks, so a malformed response
            // fails the same way in both modes.
            if (uid_only) {
                if (current == "UID")
                    store_fetch_item(out, current, reader.read(1));
                else
                    reader.skip(1);
                continue;
            }
            if (auto section = body_section_name(name)) {
                // The section keeps the server's spelling.
                ImapValue value = reader.read(1);
                out.body_sections.push_back(FetchBodySection{std::move(section->first), section->second, std::move(value)});
                continue;
            }
            store_fetch_item(out, current, reader.read(1));
        }
    } catch (const Error& e) {
        out.failed_item = current;
        out.error = e.message();
    }
    return out;
}

// One response's lines and literals, read into an item.
ImapResponseItem read_one(std::vector<std::string> lines, std::vector<std::string_view> literals, bool uid_only) {
    // The caller always passes at least one line, which texts.front() needs. The texts are views
    // into lines, which is moved into the item only after parsing.
    ImapResponseItem item;
    std::vector<std::string_view> texts;
    texts.reserve(lines.size());
    for (const auto& line : lines) texts.push_back(strip_line_end(line));
    // Blanks before the first token are tolerated, as servers and older readers do.
    texts.front() = text::trim_start(texts.front());
    std::string_view first = texts.front();
    ValueReader reader(texts, std::move(literals));

    // Reads an optional "[CODE args]" before the status text. The closing bracket is searched
    // outside quoted strings, and bad arguments are recorded in item.error while the text is still
    // kept. "OK [UIDNEXT 42] done" gives code UIDNEXT, arguments (42) and text "done".
    auto read_status = [&](std::string_view after_name) {
        std::string_view rest = text::trim_start(after_name);
        std::size_t close = rest.starts_with('[')
                                ? text::find_unquoted(rest, [&](std::size_t i) { return rest[i] == ']'; })
                                : std::string_view::npos;
        // A code without its closing bracket is no code.
        if (close != std::string_view::npos) {
            std::string_view inside = rest.substr(1, close - 1);
            std::size_t name_end = 0;
            while (name_end < inside.size() && !is_atom_end(inside[name_end])) ++name_end;
            item.code = std::string(inside.substr(0, name_end));
            try {
                item.code_args = read_imap_values(inside.substr(name_end));
            } catch (const Error& e) {
                item.error = e.message();
            }
            rest = text::trim_start(rest.substr(close + 1));
        }
        item.status_text = std::string(text::trim_end(rest));
    };

    std::string_view head = first;
    // "+ text" is a continuation request, and only its trimmed text is kept.
    if (head.starts_with('+')) {
        item.type = ImapResponseItem::Type::Continuation;
        item.status_text = std::string(text::trim(head.substr(1)));
        item.lines = std::move(lines);
        return item;
    }
    std::size_t space = head.find(' ');
    std::string_view tag = head.substr(0, space);
    std::string_view after = space == std::string_view::npos ? std::string_view() : head.substr(space + 1);
    // A tag other than "*" makes a tagged reply, whose second word is its status name.
    if (tag != "*") {
        item.type = ImapResponseItem::Type::Tagged;
        item.tag = std::string(tag);
        std::size_t name_end = after.find(' ');
        item.name = text::ascii_uppercase(after.substr(0, name_end));
        read_status(name_end == std::string_view::npos ? std::string_view() : after.substr(name_end));
        item.lines = std::move(lines);
        return item;
    }

    // Untagged: "* NAME ..." or "* n NAME ...".
    std::size_t offset = space == std::string_view::npos ? head.size() : space + 1;
    reader.advance(offset);
    reader.skip_space();
    std::string word = reader.read_atom();
    // A word starting with '+' is not taken as a number. "* 12 FETCH (...)" gives number 12 and
    // name FETCH, while "* OK ..." has no number.
    if (auto n = text::parse_unsigned<std::uint32_t>(word); n && !word.empty() && word.front() != '+') {
        item.number = n;
        reader.skip_space();
        word = reader.read_atom();
    }
    item.name = text::ascii_uppercase(word);
    // A status name that comes with a number, or FETCH without one, falls through to generic value
    // reading.
    if (is_status_name(item.name) && !item.number) {
        read_status(reader.rest());
    } else if (item.name == "FETCH" && item.number) {
        item.fetch = read_fetch_items(reader, *item.number, uid_only);
    } else {
        try {
            while (reader.more()) item.values.push_back(reader.read(0));
        } catch (const Error& e) {
            // Values are kept all or nothing: one bad value discards those already read.
            item.values.clear();
            item.error = e.message();
        }
    }
    item.lines = std::move(lines);
    return item;
}

template <class Lines>
std::vector<ImapResponseItem> read_all(const Lines& lines, const std::vector<ImapLiteral>* literals,
                                       bool uid_only = false) {
    // Lines are grouped until one does not announce a literal. With one literal, ["* 1 FETCH
    // (BODY[] {5}", ")"] becomes one group of two segments. Without a literal list, each literal
    // reads as empty.
    std::vector<ImapResponseItem> out;
    out.reserve(lines.size());
    std::size_t next_literal = 0;
    std::size_t available = literals ? literals->size() : 0;
    std::vector<std::string> group;
    std::vector<std::string_view> group_literals;
    for (const auto& line : lines) {
        group.push_back(line);
        if (literal_length(line)) {
            if (!literals) {
                group_literals.emplace_back();
            } else if (next_literal >= available) {
                throw Error("IMAP response omitted a declared literal", ErrorKind::protocol);
            } else {
                group_literals.push_back((*literals)[next_literal++].data);
            }
            continue;
        }
        out.push_back(read_one(std::move(group), std::move(group_literals), uid_only));
        group.clear();
        group_literals.clear();
    }
    if (!group.empty()) {
        // The last line announced a literal that ends the response: it is the response's last value.
        group.emplace_back();
        out.push_back(read_one(std::move(group), std::move(group_literals), uid_only));
    }
    // Every literal supplied must belong to a line that announced one, and every announced literal
    // must be supplied.
    if (next_literal < available)
        throw Error("IMAP response contains an unassociated literal", ErrorKind::protocol);
    return out;
}

}  // namespace

bool ImapValue::is_atom(std::string_view word) const { return kind == Kind::Atom && text::iequals(text, word); }

// Only atoms convert, so a quoted "12" gives no number.
std::optional<std::uint32_t> ImapValue::number32() const {
    if (kind != Kind::Atom) return std::nullopt;
    return text::parse_unsigned<std::uint32_t>(text);
}

std::optional<std::uint64_t> ImapValue::number64() const {
    if (kind != Kind::Atom) return std::nullopt;
    return text::parse_unsigned<std::uint64_t>(text);
}

// Reads a single segment with no literals, and errors are thrown rather than recorded.
std::vector<ImapValue> read_imap_values(std::string_view source) {
    ValueReader reader({source}, {});
    std::vector<ImapValue> values;
    while (reader.more()) values.push_back(reader.read(0));
    return values;
}

bool ImapResponseItem::is_status() const {
    // Tagged replies always count as status responses; untagged ones count only with a status name
    // and no number.
    return type == Type::Tagged || (type == Type::Untagged && !number && is_status_name(name));
}

std::vector<ImapResponseItem> read_imap_response(const ImapResponse& response) {
    return read_all(response.lines, &response.literals);
}

std::vector<ImapResponseItem> read_imap_response(std::span<const std::string> lines) {
    return read_all(lines, nullptr);
}

std::vector<ImapResponseItem> read_imap_response_uids(std::span<const std::string> lines) {
    return read_all(lines, nullptr, true);
}

bool FetchItems::has_flag(std::string_view flag) const {
    if (!flags) return false;
    for (const auto& f : *flags)
        if (text::iequals(f, flag)) return true;
    return false;
}

const FetchBodySection* FetchItems::body_section(std::string_view section) const {
    for (const auto& s : body_sections)
        if (text::iequals(s.section, section)) return &s;
    return nullptr;
}

namespace {

// Keeps only responses that carry FETCH data, in their original order.
std::vector<FetchItems> fetch_of(std::vector<ImapResponseItem> items) {
    std::vector<FetchItems> out;
    out.reserve(items.size());
    for (auto& item : items)
        if (item.fetch) out.push_back(std::move(*item.fetch));
    return out;
}

}  // namespace

std::vector<FetchItems> fetch_responses(const ImapResponse& response) { return fetch_of(read_imap_response(response)); }

std::vector<FetchItems> fetch_responses(std::span<const std::string> lines) {
    return fetch_of(read_imap_response(lines));
}

// Collects atoms from untagged CAPABILITY responses and from CAPABILITY codes on status responses,
// uppercased, with duplicates kept.
std::vector<std::string> response_capabilities(const std::vector<ImapResponseItem>& responses) {
    std::vector<std::string> out;
    auto add = [&](const std::vector<ImapValue>& values) {
        for (const auto& v : values)
            if (v.is_atom()) out.push_back(text::ascii_uppercase(v.text));
    };
    for (const auto& r : responses) {
        if (r.type == ImapResponseItem::Type::Untagged && r.is("CAPABILITY")) add(r.values);
        if (r.is_status() && text::iequals(r.code, "CAPABILITY")) add(r.code_args);
    }
    return out;
}

// Returns the first status response whose code matches ignoring case, or null when there is none.
const ImapResponseItem* find_response_code(const std::vector<ImapResponseItem>& responses, std::string_view code) {
    for (const auto& r : responses)
        if (r.is_status() && text::iequals(r.code, code)) return &r;
    return nullptr;
}

}  // namespace pelso::imap
