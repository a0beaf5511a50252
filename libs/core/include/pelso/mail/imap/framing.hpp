#pragma once

// What one IMAP command returns, and the pure pieces of the response loop: the budgets that guard the
// process against hostile or broken servers, the inspection of lines that announce literals, and the
// recognition of FETCH lines and their UID items.

#include "pelso/support/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::imap {

// The command text, without tag, blank and CR LF.
inline constexpr std::size_t kMaxCommandBytes = 8192;
// One response line, its LF included.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;
// All lines of one response together; literal octets are not counted.
inline constexpr std::size_t kMaxResponseTextBytes = 1024 * 1024;
// Lines that may precede the tagged line.
inline constexpr std::size_t kMaxLinesBeforeTag = 2047;
// Any single literal, whatever the caller's budgets.
inline constexpr std::uint64_t kMaxLiteralBytes = 50ull * 1024 * 1024;
// Literals larger than kSmallLiteralBytes in one response.
inline constexpr std::size_t kMaxLiteralsPerResponse = 64;
// A literal this small is a string a server chose to send as a literal (Dovecot sends every 8-bit string
// inside BODYSTRUCTURE so, two per attachment with a UTF-8 name): it counts against the response's text
// budget like the line it stands in, not against the literal count. Each one ends a line, so the line
// count and the text budget bound how many a response holds.
inline constexpr std::uint64_t kSmallLiteralBytes = 4096;
// Both literal budgets of command() and command_with_literal().
inline constexpr std::uint64_t kDefaultLiteralBudget = 100ull * 1024 * 1024;
// The whole exchange of one command: sending, all lines and all literals.
inline constexpr std::chrono::seconds kCommandTimeout{60};

// How many lines may precede the tagged line, and how many bytes all lines of a response may hold.
struct ResponseTextBudget {
    std::size_t lines = kMaxLinesBeforeTag;
    std::size_t bytes = kMaxResponseTextBytes;
};
// LIST "" "*" answers with one line per mailbox: an organisation's account holds tens of thousands of
// mailboxes (10,000 lines of about 60 bytes are 0.6 MB), far beyond what any other command returns.
inline constexpr ResponseTextBudget kListResponseTextBudget{200'000, 32 * 1024 * 1024};

// The FETCH data item whose value a literal is, read from the line that announced it.
struct ImapLiteralItem {
    enum class Kind { BodySection, BodyStructure, Other };
    Kind kind = Kind::Other;
    // For BodySection: the item from "BODY[" through its "]", in the server's spelling.
    std::string section_item;

    static ImapLiteralItem body_section(std::string item) { return {Kind::BodySection, std::move(item)}; }
    static ImapLiteralItem body_structure() { return {Kind::BodyStructure, {}}; }
    static ImapLiteralItem other() { return {}; }
    bool operator==(const ImapLiteralItem&) const = default;
};

// One literal of a response: exactly the announced octets, the item it answers, and the UID of its FETCH
// response when the response named one (before or after the literal).
struct ImapLiteral {
    std::string data;
    ImapLiteralItem item;
    std::optional<std::uint32_t> uid;
    bool streamed = false;  // its bytes went to a LiteralSink instead of `data`
};

// What an accepted command returns: every text line with its CR LF (untagged lines, the text after each
// literal, and last the tagged status line), and the literals in arrival order.
struct ImapResponse {
    std::vector<std::string> lines;
    std::vector<ImapLiteral> literals;

    // Removes and returns the first literal of `uid` answering a header section (a section text of at
    // least six characters beginning "HEADER", any case). A section the server sent as a quoted string
    // or NIL (both allowed in place of a literal) is returned as a literal of its text (NIL: empty).
    std::optional<ImapLiteral> take_header_literal_for(std::uint32_t uid);
    // Removes and returns the first literal of `uid` answering exactly `section` (ASCII case ignored);
    // a quoted string or NIL as above.
    std::optional<ImapLiteral> take_body_literal_for(std::uint32_t uid, std::string_view section);
};

// The text between "BODY[" and the closing "]" of an item such as BODY[HEADER.FIELDS (FROM)].
std::string_view body_item_section(std::string_view item);

// A byte limit as the framing's errors name it: "1 MiB", "8 KiB", "100 bytes".
std::string byte_limit_text(std::uint64_t bytes);
// Adds one announced literal to the response's literal count and total, or throws the budget error.
// Returns the new total.
std::uint64_t reserve_imap_literal_budget(std::size_t literal_count, std::uint64_t literal_total,
                                          std::uint64_t announced, std::uint64_t budget);
// Adds one line to the response's text total, or throws. Returns the new total.
std::size_t reserve_imap_transcript_budget(std::size_t text_total, std::size_t line_length,
                                           std::size_t limit = kMaxResponseTextBytes);

// The n of a line ending in {n} or {n+} (CR LF ignored), when it announces a literal.
std::optional<std::uint64_t> literal_length(std::string_view line);
// The item the literal announced by `line` answers: the last BODY[...] or BODYSTRUCTURE outside quoted
// strings.
ImapLiteralItem literal_data_item(std::string_view line);
// Gives `uid` to every literal waiting for one and empties the waiting list.
void backfill_fetch_literal_uids(std::vector<ImapLiteral>& literals, std::vector<std::size_t>& waiting,
                                 std::uint32_t uid);
// The text after the tag: true when its first word is OK in any case.
bool tagged_status_is_ok(std::string_view rest);
// An untagged line whose upper-cased text contains " FETCH ".
bool is_untagged_fetch_start(std::string_view line);
// The value of the first "UID " item outside quoted strings; none when absent or above 32 bits.
std::optional<std::uint32_t> fetch_uid_from_line(std::string_view line);
// The server refused the command (a tagged NO or BAD): the error is of kind refused, its message begins
// "IMAP command failed: " and its response code, if any, is kept. The session can go on. True only for
// the refusal itself, not for one wrapped in another context.
bool is_command_refusal(const Error& error);
// The refusal of a tagged status line that is not OK.
Error command_refusal(std::string_view tagged_line);

// "* BYE" (any case, after leading blanks) standing alone or followed by ASCII white space.
bool is_bye_line(std::string_view line);

}  // namespace pelso::imap
