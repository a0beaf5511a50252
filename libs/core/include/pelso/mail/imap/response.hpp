#pragma once

// The one reader of IMAP responses: the lines and literals that the framing layer delivers become typed
// values (atoms, quoted strings, literals, lists, NIL), grouped into responses (untagged data, status
// responses with their response codes, continuation requests, the tagged status), and FETCH data becomes
// typed items. No caller searches response text for a word; they ask this reader.

#include "pelso/mail/imap/framing.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::imap {

// Bounds of one response (levels of lists, values), so hostile input can neither exhaust the stack nor memory: nesting of lists
// and the number of values.
inline constexpr std::size_t kMaxResponseValueDepth = 100;
inline constexpr std::size_t kMaxResponseValues = 200'000;

// One value of a response.
struct ImapValue {
    enum class Kind { Atom, Quoted, Literal, List, Nil };
    Kind kind = Kind::Nil;
    // The atom as sent, the quoted string without quotes and escapes, or the literal's bytes.
    std::string text;
    // The elements of a list.
    std::vector<ImapValue> items;

    static ImapValue atom(std::string t) { return {Kind::Atom, std::move(t), {}}; }
    static ImapValue quoted(std::string t) { return {Kind::Quoted, std::move(t), {}}; }
    static ImapValue literal(std::string t) { return {Kind::Literal, std::move(t), {}}; }
    static ImapValue list(std::vector<ImapValue> v) { return {Kind::List, {}, std::move(v)}; }
    static ImapValue nil() { return {Kind::Nil, "NIL", {}}; }

    bool is_atom() const { return kind == Kind::Atom; }
    bool is_list() const { return kind == Kind::List; }
    bool is_nil() const { return kind == Kind::Nil; }
    // A quoted string or a literal.
    bool is_string() const { return kind == Kind::Quoted || kind == Kind::Literal; }
    // An atom, a quoted string or a literal: anything with text that is not NIL.
    bool has_text() const { return kind == Kind::Atom || is_string(); }
    // An atom equal to `word`, ASCII case ignored.
    bool is_atom(std::string_view word) const;
    // An atom that is an unsigned decimal number of the type (an optional "+" and digits, no overflow).
    std::optional<std::uint32_t> number32() const;
    std::optional<std::uint64_t> number64() const;

    bool operator==(const ImapValue&) const = default;
};

// Reads values from text alone (no literals), as the BODYSTRUCTURE fuzz target and tests do: every value
// until the end; throws a protocol error saying what is wrong and where.
std::vector<ImapValue> read_imap_values(std::string_view text);

// One BODY[...] item of a FETCH response.
struct FetchBodySection {
    // The text between "[" and "]" as the server spelled it ("" for BODY[], "HEADER.FIELDS (FROM)").
    std::string section;
    std::optional<std::uint64_t> origin;  // BODY[...]<origin>
    ImapValue value;                      // a string, a literal or NIL
};

// The typed items of one FETCH response. Items the reader does not model stay in `other`.
struct FetchItems {
    std::uint32_t sequence = 0;
    std::optional<std::uint32_t> uid;
    std::optional<std::vector<std::string>> flags;
    std::optional<std::string> internal_date;
    std::optional<std::uint64_t> rfc822_size;
    std::optional<ImapValue> body_structure;
    std::vector<FetchBodySection> body_sections;
    std::optional<std::vector<std::string>> gmail_labels;
    std::optional<std::uint64_t> gmail_msgid;
    std::optional<std::uint64_t> gmail_thrid;
    std::optional<std::uint64_t> modseq;
    std::vector<std::pair<std::string, ImapValue>> other;
    // The item whose value could not be read, in upper case, and why; the items before it are kept.
    std::optional<std::string> failed_item;
    std::optional<std::string> error;

    // \Seen / \Flagged (any case) among the flags; false when FLAGS was not sent.
    bool has_flag(std::string_view flag) const;
    const FetchBodySection* body_section(std::string_view section) const;
};

// One response: an untagged line ("*") with the continuation lines that follow its literals, a
// continuation request ("+") or the tagged status line.
struct ImapResponseItem {
    enum class Type { Untagged, Continuation, Tagged };
    Type type = Type::Untagged;
    std::string tag;  // Tagged only
    // Untagged data: the leading number, if any ("* 12 FETCH", "* 3 EXISTS").
    std::optional<std::uint32_t> number;
    // The response name in upper case: "FETCH", "EXISTS", "CAPABILITY", "LIST", "OK", "NO", "BYE", ...
    std::string name;
    // Status responses (OK, NO, BAD, PREAUTH, BYE, and every tagged line): the bracketed response code's
    // name as sent, its arguments, and the human text after it.
    std::string code;
    std::vector<ImapValue> code_args;
    std::string status_text;
    // Every other response: the values after the name. Empty when `error` is set.
    std::vector<ImapValue> values;
    // The values could not be read (they are then absent); the response itself is still recognised.
    std::optional<std::string> error;
    // FETCH only: its typed items.
    std::optional<FetchItems> fetch;
    // The text lines the response spans, CR LF included, without literal bytes.
    std::vector<std::string> lines;

    bool is_status() const;
    bool is(std::string_view upper_name) const { return name == upper_name; }
};

// Groups the lines and literals of one command's response into responses and reads their values.
// Throws "IMAP response omitted a declared literal" when a line announces a literal that is not there,
// and "IMAP response contains an unassociated literal" when a literal is left over.
std::vector<ImapResponseItem> read_imap_response(const ImapResponse& response);
// The same over text lines alone, as ImapClient::command returns them: a literal the lines announce is
// read as an empty literal value.
std::vector<ImapResponseItem> read_imap_response(std::span<const std::string> lines);
// The same, keeping of each FETCH response only its UID (and, when its reading failed, `failed_item` and
// `error`): the other items are checked against the grammar and its limits as above, but not built. What
// splitting a batch by message needs, at a fraction of the cost.
std::vector<ImapResponseItem> read_imap_response_uids(std::span<const std::string> lines);

// The FETCH responses of a command's response, in order (an item that breaks the grammar stops the
// reading of its response and is named in `failed_item`).
std::vector<FetchItems> fetch_responses(const ImapResponse& response);
std::vector<FetchItems> fetch_responses(std::span<const std::string> lines);

// The capabilities a response announces, upper-cased: the untagged CAPABILITY data and any
// [CAPABILITY ...] response code.
std::vector<std::string> response_capabilities(const std::vector<ImapResponseItem>& responses);

// The first response code `code` (ASCII case ignored) among the status responses.
const ImapResponseItem* find_response_code(const std::vector<ImapResponseItem>& responses, std::string_view code);

}  // namespace pelso::imap
