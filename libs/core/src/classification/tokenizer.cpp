/*
 * Reads a JSON tokenizer description into a WordPiece tokenizer and encodes text with it. Every
 * option outside the supported set is refused, so a description is either honoured in full or
 * rejected. from_json fills a Tokenizer::Impl, and set_truncation and set_padding can replace its
 * limits afterwards. To encode, added tokens are first cut out of the raw text; each stretch
 * between them is normalized, split into pieces and matched greedily against the vocabulary.
 * Truncation leaves room for the single template's special ids, which are then placed around the
 * text's ids, and encode_batch pads every result to one length.
 */
#include "pelso/classification/tokenizer.hpp"

#include "classification/unicode_facts.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/json.hpp"
#include "pelso/support/text.hpp"
#include "support/lazy_library.hpp"

// oniguruma.h defines UChar as ICU does; the escape keeps the two apart.
#define ONIG_ESCAPE_UCHAR_COLLISION
#include <oniguruma.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

// Oniguruma is opened on its first use (libs/core/lazy/onig.symbols); its encoding and syntax tables are
// variables, looked up in it.
extern "C" PelsoLazyLibrary pelso_lazy_library_onig;

namespace pelso::classification {

namespace {

// The encoding table is itself the exported variable, so the looked-up address is used directly as
// the OnigEncoding.
OnigEncoding onig_utf8() {
    return static_cast<OnigEncoding>(lazy_variable(pelso_lazy_library_onig, "OnigEncodingUTF8"));
}

OnigSyntaxType* onig_default_syntax() {
    // OnigDefaultSyntax is a pointer variable, so the looked-up address is dereferenced once to
    // get the syntax currently in use.
    return *static_cast<OnigSyntaxType**>(lazy_variable(pelso_lazy_library_onig, "OnigDefaultSyntax"));
}

using json::Json;

// For descriptions that are well formed but ask for something this reader does not implement;
// malformed is for wrong shapes and missing members. Both always throw invalid_input.
[[noreturn]] void refuse(const std::string& what) {
    throw Error("unsupported tokenizer description: " + what, ErrorKind::invalid_input);
}

[[noreturn]] void malformed(const std::string& what) {
    throw Error("malformed tokenizer description: " + what, ErrorKind::invalid_input);
}

// Every key of the object must be one this reader knows; an unknown one could change the result.
void only_keys(const Json& object, std::string_view where, std::initializer_list<std::string_view> allowed) {
    // Checking the shape here lets callers pass any JSON value straight from the description.
    if (!object.is_object()) malformed(std::string(where) + " is not an object");
    for (const auto& [key, value] : object.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            refuse(std::string(where) + " option \"" + key + "\"");
    }
}

// The key must be present even where null is an allowed value, as for strip_accents and
// pad_to_multiple_of; the reference points into the parsed tree.
const Json& member(const Json& object, std::string_view where, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) malformed(std::string(where) + " lacks \"" + key + "\"");
    return *it;
}

bool bool_member(const Json& object, std::string_view where, const char* key) {
    const Json& v = member(object, where, key);
    if (!v.is_boolean()) malformed(std::string(where) + " \"" + key + "\" is not a boolean");
    return v.get<bool>();
}

std::string string_member(const Json& object, std::string_view where, const char* key) {
    const Json& v = member(object, where, key);
    if (!v.is_string()) malformed(std::string(where) + " \"" + key + "\" is not a string");
    return v.get<std::string>();
}

// Only JSON unsigned integers pass, so a negative or fractional value is malformed rather than
// converted.
std::uint64_t unsigned_member(const Json& object, std::string_view where, const char* key) {
    const Json& v = member(object, where, key);
    if (!v.is_number_unsigned()) malformed(std::string(where) + " \"" + key + "\" is not an unsigned integer");
    return v.get<std::uint64_t>();
}

// Accepts 0 to UINT32_MAX; 4294967296, for example, is malformed before the narrowing cast is
// reached.
std::uint32_t id_value(const Json& v, std::string_view where) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX) malformed(std::string(where) + " is not a token id");
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// The returned view points into the object's own string, so it must not outlive the parsed tree.
std::string_view type_of(const Json& object, std::string_view where) {
    if (!object.is_object()) malformed(std::string(where) + " is not an object");
    auto it = object.find("type");
    if (it == object.end() || !it->is_string()) malformed(std::string(where) + " has no type");
    return it->get_ref<const std::string&>();
}

// Reserving text.size() code points is an upper bound, because every code point takes at least one
// UTF-8 byte.
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) out += text::next_code_point_lossy(text, pos);
    return out;
}

// Here text.size() is only a lower bound, because characters above U+007F take two to four bytes.
std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) text::append_utf8(out, c);
    return out;
}

// --- normalizer

struct BertNormalizer {
    // All four flags default to true, but from_json sets each one from the description.
    bool clean_text = true;
    bool handle_chinese_chars = true;
    bool strip_accents = true;
    bool lowercase = true;

    // Works per character first (cleaning, spacing round Chinese characters), then decomposes and
    // strips marks over the whole text, then lowercases; for example "Ä" becomes "A" plus U+0308,
    // then "A", then "a".
    std::u32string apply(std::u32string_view in) const {
        std::u32string text;
        text.reserve(in.size());
        for (char32_t c : in) {
            if (clean_text) {
                // NUL, U+FFFD and control characters are dropped outright; tab, newline and every
                // other whitespace become a plain space, since is_bert_control excludes the first
                // three.
                if (c == 0 || c == 0xFFFD || unicode::is_bert_control(c)) continue;
                if (unicode::is_bert_whitespace(c)) c = U' ';
            }
            // The spaces make each such character a piece of its own once whitespace is split on
            // later; "中文" becomes " 中  文 ".
            if (handle_chinese_chars && unicode::is_chinese_char(c)) {
                text += U' ';
                text += c;
                text += U' ';
            } else {
                text += c;
            }
        }
        // Decomposing first separates base letters from their marks, so "é" becomes "e" plus
        // U+0301 and only the mark is removed.
        if (strip_accents) text = unicode::strip_nonspacing_marks(unicode::nfd(text));
        // Coming after stripping, lowercasing can leave a mark in place: U+0130 becomes "i" plus
        // U+0307, and nothing removes it afterwards.
        if (lowercase) text = unicode::lowercase_each(text);
        return text;
    }
};

// --- pre-tokenizers: each splits a piece into smaller pieces, dropping empty ones

class OnigPattern {
public:
    // Oniguruma is initialised for UTF-8 once per process before the first pattern compiles;
    // call_once runs that initialisation a single time even if first constructions happen
    // concurrently.
    explicit OnigPattern(const std::string& pattern) {
        static std::once_flag once;
        std::call_once(once, [] {
            OnigEncoding encodings[] = {onig_utf8()};
            onig_initialize(encodings, 1);
        });
        OnigErrorInfo info{};
        auto begin = reinterpret_cast<const OnigUChar*>(pattern.data());
        // Compiled with no options and the library's default syntax; a pattern that fails to
        // compile throws malformed carrying Oniguruma's own message.
        int rc = onig_new(&regex_, begin, begin + pattern.size(), ONIG_OPTION_NONE, onig_utf8(),
                          onig_default_syntax(), &info);
        if (rc != ONIG_NORMAL) {
            OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
            onig_error_code_to_str(message, rc, &info);
            malformed("Split regex does not compile: " + std::string(reinterpret_cast<char*>(message)));
        }
    }
    // The object owns regex_ and frees it in the destructor, so a copy would free the same regex
    // twice.
    OnigPattern(const OnigPattern&) = delete;
    OnigPattern& operator=(const OnigPattern&) = delete;
    ~OnigPattern() { onig_free(regex_); }

    // Byte ranges of the successive non-overlapping matches.
    std::vector<std::pair<std::size_t, std::size_t>> matches(std::string_view text) const {
        std::vector<std::pair<std::size_t, std::size_t>> out;
        // One region serves every search: freeing with 0 clears it for reuse after each match, and
        // freeing with 1 at the end releases the region itself.
        OnigRegion* region = onig_region_new();
        auto start = reinterpret_cast<const OnigUChar*>(text.data());
        auto end = start + text.size();
        std::size_t pos = 0;
        // Using <= lets an empty match at the very end of the text be found and reported.
        while (pos <= text.size()) {
            // The whole text is passed along with the start position, so anchors and look-behind
            // still see the bytes before pos.
            int rc = onig_search(regex_, start, end, start + pos, end, region, ONIG_OPTION_NONE);
            // A negative result is either no further match or a library error; both end the scan
            // with the matches found so far.
            if (rc < 0) break;
            auto b = static_cast<std::size_t>(region->beg[0]);
            auto e = static_cast<std::size_t>(region->end[0]);
            out.emplace_back(b, e);
            // Without this step an empty match would be found again at the same position forever.
            // With "ab" and a pattern that matches only empty, the ranges are (0,0), (1,1), (2,2),
            // and pos then becomes 3 and ends the loop.
            if (e == b) {
                // An empty match moves on by one character.
                std::size_t next = e;
                // When no code point can be read at e, the scan moves on one byte instead.
                if (!text::next_code_point(text, next)) next = e + 1;
                pos = next;
            } else {
                pos = e;
            }
            onig_region_free(region, 0);
        }
        onig_region_free(region, 1);
        return out;
    }

private:
    OnigRegex regex_ = nullptr;
};

struct PreTokenizer {
    virtual ~PreTokenizer() = default;
    virtual void split(std::vector<std::u32string>& pieces) const = 0;
};

// Each piece is re-encoded to UTF-8 because matches works on byte offsets, and the pieces cut out
// are decoded back; with pattern "," the piece "a,b" gives "a", ",", "b" when Isolated and "a",
// "b" when Removed.
struct SplitPreTokenizer : PreTokenizer {
    std::unique_ptr<OnigPattern> pattern;
    bool remove = false;  // Removed; otherwise Isolated

    void split(std::vector<std::u32string>& pieces) const override {
        std::vector<std::u32string> out;
        for (const auto& piece : pieces) {
            std::string bytes = encode_utf8(piece);
            std::size_t last = 0;
            auto push = [&](std::size_t b, std::size_t e) {
                // Empty ranges add nothing, so adjacent matches or a match at either end of a
                // piece leave no empty pieces.
                if (e > b) out.push_back(decode(std::string_view(bytes).substr(b, e - b)));
            };
            for (auto [b, e] : pattern->matches(bytes)) {
                push(last, b);
                if (!remove) push(b, e);
                last = e;
            }
            push(last, bytes.size());
        }
        // The new list replaces the old one as a whole, and piece order is kept.
        pieces = std::move(out);
    }
};

// Whitespace separates pieces and is dropped; each punctuation character becomes a one-character
// piece. "Hi, you!" gives "Hi", ",", "you", "!".
struct BertPreTokenizer : PreTokenizer {
    void split(std::vector<std::u32string>& pieces) const override {
        std::vector<std::u32string> out;
        for (const auto& piece : pieces) {
            std::u32string current;
            for (char32_t c : piece) {
                if (text::is_unicode_whitespace(c)) {
                    // A moved-from string is left in a valid but unspecified state, so it is
                    // cleared before more characters are appended.
                    if (!current.empty()) out.push_back(std::move(current));
                    current.clear();
                } else if (unicode::is_bert_punctuation(c)) {
                    if (!current.empty()) out.push_back(std::move(current));
                    current.clear();
                    out.emplace_back(1, c);
                } else {
                    current += c;
                }
            }
            if (!current.empty()) out.push_back(std::move(current));
        }
        pieces = std::move(out);
    }
};

struct SequencePreTokenizer : PreTokenizer {
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    void split(std::vector<std::u32string>& pieces) const override {
        // Steps run in description order, each splitting the previous step's output.
        for (const auto& step : steps) step->split(pieces);
    }
};

// Calls itself for each Sequence step, so nested Sequences are accepted; any type other than the
// three handled here is refused.
std::unique_ptr<PreTokenizer> read_pre_tokenizer(const Json& j) {
    auto type = type_of(j, "pre_tokenizer");
    if (type == "BertPreTokenizer") {
        only_keys(j, "BertPreTokenizer", {"type"});
        return std::make_unique<BertPreTokenizer>();
    }
    if (type == "Sequence") {
        only_keys(j, "Sequence pre_tokenizer", {"type", "pretokenizers"});
        const Json& list = member(j, "Sequence pre_tokenizer", "pretokenizers");
        if (!list.is_array()) malformed("Sequence pre_tokenizer \"pretokenizers\" is not a list");
        auto seq = std::make_unique<SequencePreTokenizer>();
        for (const auto& step : list) seq->steps.push_back(read_pre_tokenizer(step));
        return seq;
    }
    if (type == "Split") {
        only_keys(j, "Split pre_tokenizer", {"type", "pattern", "behavior", "invert"});
        const Json& pattern = member(j, "Split pre_tokenizer", "pattern");
        // Only a pattern of the form {"Regex": string} is accepted; the other pattern forms are
        // refused.
        if (!pattern.is_object() || pattern.size() != 1 || !pattern.contains("Regex"))
            refuse("Split pattern other than {\"Regex\": ...}");
        if (!pattern["Regex"].is_string()) malformed("Split pattern \"Regex\" is not a string");
        // invert must be present and false.
        if (bool_member(j, "Split pre_tokenizer", "invert")) refuse("Split with invert true");
        auto behavior = string_member(j, "Split pre_tokenizer", "behavior");
        auto split = std::make_unique<SplitPreTokenizer>();
        // Only Removed and Isolated are accepted; every other behavior is refused.
        if (behavior == "Removed")
            split->remove = true;
        else if (behavior != "Isolated")
            refuse("Split behavior \"" + behavior + "\"");
        // The regex is compiled last, after every option has passed its checks.
        split->pattern = std::make_unique<OnigPattern>(pattern["Regex"].get<std::string>());
        return split;
    }
    refuse("pre_tokenizer type \"" + std::string(type) + "\"");
}

// --- template post-processor

struct TemplatePiece {
    bool sequence = false;  // $A; otherwise the special token's ids
    // The special token's ids, possibly several; this stays empty for the $A piece, whose ids come
    // from the text.
    std::vector<std::uint32_t> ids;
    // Given to every id this piece contributes, in place of the default 0.
    std::uint32_t type_id = 0;
};

// Resolves each SpecialToken name through special_tokens into ids. pair also admits $B; a single
// template must contain exactly one $A, so encode_unpadded inserts the text's ids exactly once.
std::vector<TemplatePiece> read_template(const Json& list, const Json& special_tokens, std::string_view where,
                                         bool pair) {
    if (!list.is_array()) malformed(std::string(where) + " is not a list");
    std::vector<TemplatePiece> out;
    std::size_t sequences = 0;
    for (const auto& item : list) {
        if (!item.is_object() || item.size() != 1) malformed(std::string(where) + " item is not a one-key object");
        // The item's only key names its kind, and the value under it holds the options.
        const std::string kind = item.begin().key();
        const Json& body = item.begin().value();
        TemplatePiece piece;
        if (kind == "Sequence") {
            only_keys(body, "template Sequence", {"id", "type_id"});
            auto id = string_member(body, "template Sequence", "id");
            if (id != "A" && !(pair && id == "B")) refuse("template sequence \"" + id + "\"");
            piece.sequence = true;
            piece.type_id = static_cast<std::uint32_t>(unsigned_member(body, "template Sequence", "type_id"));
            ++sequences;
        } else if (kind == "SpecialToken") {
            only_keys(body, "template SpecialToken", {"id", "type_id"});
            auto id = string_member(body, "template SpecialToken", "id");
            auto it = special_tokens.find(id);
            if (it == special_tokens.end()) malformed("template names an undefined special token \"" + id + "\"");
            // The special token's entry is also checked for unknown keys, although only its ids
            // are kept.
            only_keys(*it, "special token", {"id", "ids", "tokens"});
            const Json& ids = member(*it, "special token", "ids");
            if (!ids.is_array()) malformed("special token ids is not a list");
            for (const auto& v : ids) piece.ids.push_back(id_value(v, "special token id"));
            piece.type_id = static_cast<std::uint32_t>(unsigned_member(body, "template SpecialToken", "type_id"));
        } else {
            refuse(std::string(where) + " item \"" + kind + "\"");
        }
        out.push_back(std::move(piece));
    }
    // Only single templates get this count check; pair templates may name $A and $B any number of
    // times.
    if (!pair && sequences != 1) refuse("single template without exactly one $A");
    return out;
}

}  // namespace

struct Tokenizer::Impl {
    std::optional<BertNormalizer> normalizer;
    std::unique_ptr<PreTokenizer> pre_tokenizer;
    std::unordered_map<std::string, std::uint32_t> vocab;
    // The id of unk_token, which from_json requires to be in the vocabulary.
    std::uint32_t unk_id = 0;
    // This value and max_input_chars_per_word are always overwritten by from_json.
    std::string continuing_prefix = "##";
    std::size_t max_input_chars_per_word = 100;
    // Tokens matched in the raw text before normalization, longest first at a given position.
    std::vector<std::pair<std::string, std::uint32_t>> added_tokens;
    std::vector<TemplatePiece> single_template;
    // Without a TemplateProcessing entry, add_special_tokens has no effect on encoding.
    bool has_post_processor = false;
    std::optional<TruncationSettings> truncation;
    std::optional<PaddingSettings> padding;

    // Counts the ids of the single template's special pieces; special, $A, special with one id
    // each gives 2. Truncation subtracts this count so that the final length stays within
    // max_length.
    std::size_t added_by_template() const {
        std::size_t n = 0;
        for (const auto& piece : single_template)
            if (!piece.sequence) n += piece.ids.size();
        return n;
    }

    // Greedy longest-match-first: from each start, the longest vocabulary entry is taken, with the
    // prefix after the first piece. With "un", "##aff" and "##able" in the vocabulary, "unaffable"
    // gives those three ids; if any position matches nothing, the whole word becomes one unk_id.
    void word_piece(const std::u32string& word, std::vector<std::uint32_t>& ids) const {
        // The length is counted in code points: with a limit of 100, a 101-character word gives
        // one unk_id without any lookup.
        if (word.size() > max_input_chars_per_word) {
            ids.push_back(unk_id);
            return;
        }
        std::size_t first = ids.size();
        std::size_t start = 0;
        std::string candidate;
        while (start < word.size()) {
            std::size_t end = word.size();
            std::optional<std::uint32_t> found;
            while (start < end) {
                candidate.clear();
                // Only pieces after the first carry the prefix, so "aff" in the middle of a word
                // is looked up as "##aff".
                if (start > 0) candidate = continuing_prefix;
                for (std::size_t i = start; i < end; ++i) text::append_utf8(candidate, word[i]);
                if (auto it = vocab.find(candidate); it != vocab.end()) {
                    found = it->second;
                    break;
                }
                --end;
            }
            if (!found) {
                // Ids already pushed for this word are removed, so a word is either fully split or
                // a single unk_id.
                ids.resize(first);
                ids.push_back(unk_id);
                return;
            }
            ids.push_back(*found);
            start = end;
        }
    }

    // The whole text starts as a single piece. Empty pieces are removed even when there is no
    // pre-tokenizer, so empty text, or text the normalizer empties, gives no pieces.
    std::vector<std::u32string> pre_tokenize(std::string_view text) const {
        std::vector<std::u32string> pieces{normalizer ? normalizer->apply(decode(text)) : decode(text)};
        if (pre_tokenizer) pre_tokenizer->split(pieces);
        std::erase_if(pieces, [](const std::u32string& p) { return p.empty(); });
        return pieces;
    }

    void encode_plain(std::string_view text, std::vector<std::uint32_t>& ids) const {
        for (const auto& word : pre_tokenize(text)) word_piece(word, ids);
    }

    // Calls `plain` for each stretch of text between added tokens and `added` for each added token's id.
    template <class Plain, class Added>
    void scan_added(std::string_view text, Plain&& plain, Added&& added) const {
        // At each byte, the added tokens are tried in list order, which from_json sorts longest
        // first, so the first hit is the longest token starting there; with no hit, the scan moves
        // on one byte. plain is also called with empty stretches, and with no added tokens it gets
        // the whole text once. "x<t>y" with added token "<t>" gives plain "x", added, plain "y".
        std::size_t pos = 0, plain_start = 0;
        while (pos < text.size() && !added_tokens.empty()) {
            const std::pair<std::string, std::uint32_t>* hit = nullptr;
            for (const auto& token : added_tokens) {
                // The compared length is cut at the end of the text, so a token that would run
                // past the end never counts as equal.
                if (text.compare(pos, token.first.size(), token.first) == 0) {
                    hit = &token;
                    break;
                }
            }
            if (!hit) {
                ++pos;
                continue;
            }
            plain(text.substr(plain_start, pos - plain_start));
            added(hit->second);
            pos += hit->first.size();
            plain_start = pos;
        }
        plain(text.substr(plain_start));
    }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// Parse errors are rethrown as invalid_input under the same prefix as malformed, so callers see
// one error shape.
Tokenizer Tokenizer::from_json(std::string_view text) {
    Json root;
    try {
        root = json::parse_strict(text);
    } catch (const Error& e) {
        throw Error("malformed tokenizer description: " + e.full_message(), ErrorKind::invalid_input);
    }
    only_keys(root, "tokenizer",
              {"version", "truncation", "padding", "added_tokens", "normalizer", "pre_tokenizer", "model",
               "post_processor", "decoder"});
    auto impl = std::make_unique<Impl>();

    // model
    const Json& model = member(root, "tokenizer", "model");
    // WordPiece is the only model accepted; its type is read again only to build the message.
    if (type_of(model, "model") != "WordPiece") refuse("model type \"" + std::string(type_of(model, "model")) + "\"");
    only_keys(model, "WordPiece model",
              {"type", "unk_token", "continuing_subword_prefix", "max_input_chars_per_word", "vocab"});
    const Json& vocab = member(model, "WordPiece model", "vocab");
    if (!vocab.is_object()) malformed("WordPiece vocab is not an object");
    // Each id must fit in 32 bits; different tokens may share an id.
    for (const auto& [token, id] : vocab.items()) impl->vocab.emplace(token, id_value(id, "vocab id"));
    auto unk = string_member(model, "WordPiece model", "unk_token");
    auto unk_it = impl->vocab.find(unk);
    // Checked here so that unk_id always names a vocabulary entry.
    if (unk_it == impl->vocab.end()) malformed("WordPiece unk_token is not in the vocabulary");
    impl->unk_id = unk_it->second;
    impl->continuing_prefix = string_member(model, "WordPiece model", "continuing_subword_prefix");
    impl->max_input_chars_per_word = unsigned_member(model, "WordPiece model", "max_input_chars_per_word");

    // added tokens
    if (auto it = root.find("added_tokens"); it != root.end() && !it->is_null()) {
        if (!it->is_array()) malformed("added_tokens is not a list");
        for (const auto& token : *it) {
            only_keys(token, "added token",
                      {"id", "content", "single_word", "lstrip", "rstrip", "normalized", "special"});
            // Each of these four flags must be present and false, so an added token always matches
            // its content exactly, anywhere in the raw text.
            for (const char* flag : {"single_word", "lstrip", "rstrip", "normalized"})
                if (bool_member(token, "added token", flag)) refuse(std::string("added token with ") + flag + " true");
            auto content = string_member(token, "added token", "content");
            // Empty content would match at every position, and scan_added's position would then
            // never advance.
            if (content.empty()) malformed("added token with empty content");
            impl->added_tokens.emplace_back(content, id_value(member(token, "added token", "id"), "added token id"));
        }
        // A stable sort by descending length keeps description order among tokens of equal length,
        // so ties go to the token listed first.
        std::stable_sort(impl->added_tokens.begin(), impl->added_tokens.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    }

    // normalizer
    if (auto it = root.find("normalizer"); it != root.end() && !it->is_null()) {
        if (type_of(*it, "normalizer") != "BertNormalizer")
            refuse("normalizer type \"" + std::string(type_of(*it, "normalizer")) + "\"");
        only_keys(*it, "BertNormalizer", {"type", "clean_text", "handle_chinese_chars", "strip_accents", "lowercase"});
        BertNormalizer n;
        n.clean_text = bool_member(*it, "BertNormalizer", "clean_text");
        n.handle_chinese_chars = bool_member(*it, "BertNormalizer", "handle_chinese_chars");
        n.lowercase = bool_member(*it, "BertNormalizer", "lowercase");
        // The key must be present, but null is accepted and means "follow lowercase".
        const Json& strip = member(*it, "BertNormalizer", "strip_accents");
        // Unset, accents follow lower-casing, as in the reference implementation.
        if (strip.is_null())
            n.strip_accents = n.lowercase;
        else if (strip.is_boolean())
            n.strip_accents = strip.get<bool>();
        else
            malformed("BertNormalizer \"strip_accents\" is neither a boolean nor null");
        impl->normalizer = n;
    }

    // pre-tokenizer
    if (auto it = root.find("pre_tokenizer"); it != root.end() && !it->is_null())
        impl->pre_tokenizer = read_pre_tokenizer(*it);

    // post-processor
    if (auto it = root.find("post_processor"); it != root.end() && !it->is_null()) {
        // TemplateProcessing is the only post-processor accepted.
        if (type_of(*it, "post_processor") != "TemplateProcessing")
            refuse("post_processor type \"" + std::string(type_of(*it, "post_processor")) + "\"");
        only_keys(*it, "TemplateProcessing", {"type", "single", "pair", "special_tokens"});
        const Json& specials = member(*it, "TemplateProcessing", "special_tokens");
        if (!specials.is_object()) malformed("TemplateProcessing special_tokens is not an object");
        impl->single_template = read_template(member(*it, "TemplateProcessing", "single"), specials, "single template", false);
        // The pair template is only checked for validity and then discarded; encoding uses the
        // single template alone.
        read_template(member(*it, "TemplateProcessing", "pair"), specials, "pair template", true);
        impl->has_post_processor = true;
    }

    // decoder: never used for encoding, but only the one this model ships is accepted
    if (auto it = root.find("decoder"); it != root.end() && !it->is_null()) {
        // Only the WordPiece decoder type and its listed keys pass; the decoder's values are not
        // kept.
        if (type_of(*it, "decoder") != "WordPiece")
            refuse("decoder type \"" + std::string(type_of(*it, "decoder")) + "\"");
        only_keys(*it, "WordPiece decoder", {"type", "prefix", "cleanup"});
    }

    // truncation
    if (auto it = root.find("truncation"); it != root.end() && !it->is_null()) {
        // Right, LongestFirst and a stride of 0 are the only settings accepted, and only
        // max_length is kept.
        only_keys(*it, "truncation", {"direction", "max_length", "strategy", "stride"});
        if (string_member(*it, "truncation", "direction") != "Right") refuse("truncation direction other than Right");
        if (string_member(*it, "truncation", "strategy") != "LongestFirst")
            refuse("truncation strategy other than LongestFirst");
        if (unsigned_member(*it, "truncation", "stride") != 0) refuse("truncation stride other than 0");
        // Unlike set_truncation, this path does not compare max_length with the template's special
        // ids; encode_unpadded clamps the difference at zero.
        impl->truncation = TruncationSettings{unsigned_member(*it, "truncation", "max_length")};
    }

    // padding
    if (auto it = root.find("padding"); it != root.end() && !it->is_null()) {
        // Only right padding without pad_to_multiple_of is accepted.
        only_keys(*it, "padding", {"strategy", "direction", "pad_to_multiple_of", "pad_id", "pad_type_id", "pad_token"});
        if (string_member(*it, "padding", "direction") != "Right") refuse("padding direction other than Right");
        const Json& multiple = member(*it, "padding", "pad_to_multiple_of");
        if (!multiple.is_null()) refuse("padding pad_to_multiple_of");
        PaddingSettings p;
        const Json& strategy = member(*it, "padding", "strategy");
        // The strategy is either an object {"Fixed": n} or the string "BatchLongest"; an absent
        // fixed_length means batch-longest.
        if (strategy.is_object() && strategy.size() == 1 && strategy.contains("Fixed"))
            p.fixed_length = id_value(strategy["Fixed"], "padding Fixed length");
        else if (!(strategy.is_string() && strategy.get<std::string>() == "BatchLongest"))
            refuse("padding strategy other than BatchLongest or Fixed");
        p.pad_id = id_value(member(*it, "padding", "pad_id"), "pad_id");
        p.pad_type_id = id_value(member(*it, "padding", "pad_type_id"), "pad_type_id");
        // pad_token must be a string but is not kept, since padding works from pad_id alone.
        string_member(*it, "padding", "pad_token");
        impl->padding = p;
    }
    return Tokenizer(std::move(impl));
}

// Rejects a limit below the template's special ids, such as 1 when the template adds 2; nullopt
// turns truncation off.
void Tokenizer::set_truncation(std::optional<TruncationSettings> truncation) {
    if (truncation && truncation->max_length < impl_->added_by_template())
        throw Error("truncation max_length is shorter than the template's special tokens", ErrorKind::invalid_input);
    impl_->truncation = truncation;
}

// nullopt turns padding off; the settings are stored without checks.
void Tokenizer::set_padding(std::optional<PaddingSettings> padding) { impl_->padding = padding; }

// Returns the pre-tokenized pieces of the text between added tokens, as UTF-8; the added tokens
// themselves are left out.
std::vector<std::string> Tokenizer::words(std::string_view text) const {
    std::vector<std::string> out;
    impl_->scan_added(
        text,
        [&](std::string_view plain) {
            for (const auto& word : impl_->pre_tokenize(plain)) out.push_back(encode_utf8(word));
        },
        [](std::uint32_t) {});
    return out;
}

// Counts distinct ids rather than entries: vocabulary ids 0 to 2 plus added-token ids 2 and 5 give
// 4.
std::size_t Tokenizer::vocab_size() const {
    std::set<std::uint32_t> ids;
    for (const auto& [token, id] : impl_->vocab) ids.insert(id);
    for (const auto& [token, id] : impl_->added_tokens) ids.insert(id);
    return ids.size();
}

// Added tokens are searched first, so an added token's id wins over a vocabulary entry with the
// same text.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    for (const auto& [content, id] : impl_->added_tokens)
        if (content == token) return id;
    if (auto it = impl_->vocab.find(std::string(token)); it != impl_->vocab.end()) return it->second;
    return std::nullopt;
}

Encoding Tokenizer::encode_unpadded(std::string_view text, bool add_special_tokens) const {
    const Impl& t = *impl_;
    std::vector<std::uint32_t> ids;
    // Added tokens are cut out of the raw text first; the text between them is tokenized normally.
    t.scan_added(
        text, [&](std::string_view plain) { t.encode_plain(plain, ids); },
        [&](std::uint32_t id) { ids.push_back(id); });

    // Special ids are added only when requested and a template was read.
    bool specials = add_special_tokens && t.has_post_processor;
    if (t.truncation) {
        std::size_t limit = t.truncation->max_length;
        // min keeps the subtraction from wrapping: with max_length 128 and 2 special ids, text ids
        // are cut to 126, giving 128 in all; with max_length 1, text ids are cut to 0.
        if (specials) limit -= std::min(limit, t.added_by_template());
        if (ids.size() > limit) ids.resize(limit);
    }
    Encoding out;
    if (!specials) {
        out.ids = std::move(ids);
        // Without a template, every type id is 0.
        out.type_ids.assign(out.ids.size(), 0);
    } else {
        for (const auto& piece : t.single_template) {
            // The $A piece contributes the text's ids and each special piece its own ids, all
            // tagged with that piece's type_id, in template order.
            const auto& source = piece.sequence ? ids : piece.ids;
            out.ids.insert(out.ids.end(), source.begin(), source.end());
            out.type_ids.insert(out.type_ids.end(), source.size(), piece.type_id);
        }
    }
    // Every id produced so far is a real token; only padding adds zeros to the mask.
    out.attention_mask.assign(out.ids.size(), 1);
    return out;
}

// Each text is encoded on its own, then all are padded together. With BatchLongest and lengths 3
// and 5, the first gets 2 pad ids, pad_type_id twice and two mask zeros.
std::vector<Encoding> Tokenizer::encode_batch(const std::vector<std::string>& texts, bool add_special_tokens) const {
    std::vector<Encoding> out;
    out.reserve(texts.size());
    for (const auto& text : texts) out.push_back(encode_unpadded(text, add_special_tokens));
    if (const auto& padding = impl_->padding) {
        std::size_t length = 0;
        // A fixed length applies regardless of the batch's longest encoding.
        if (padding->fixed_length) {
            length = *padding->fixed_length;
        } else {
            for (const auto& e : out) length = std::max(length, e.ids.size());
        }
        for (auto& e : out) {
            // Encodings already at or above the target length are left as they are; padding never
            // shortens them.
            if (e.ids.size() >= length) continue;
            std::size_t missing = length - e.ids.size();
            e.ids.insert(e.ids.end(), missing, padding->pad_id);
            e.type_ids.insert(e.type_ids.end(), missing, padding->pad_type_id);
            e.attention_mask.insert(e.attention_mask.end(), missing, 0);
        }
    }
    return out;
}

Encoding Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
    // Running through encode_batch applies padding here too: a Fixed strategy pads the single
    // result, and BatchLongest adds nothing.
    return std::move(encode_batch({std::string(text)}, add_special_tokens).front());
}

}  // namespace pelso::classification
