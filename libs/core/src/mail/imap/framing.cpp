/*
 * Holds the framing rules for reading IMAP responses. It finds literal announcements at line ends,
 * names the FETCH item a literal carries, and assigns literals to the UID of their FETCH response.
 * It enforces per-response budgets on literal count, literal octets and line text, throwing budget
 * errors. ImapResponse gets its header or named section for a UID from a held literal, or else
 * from an inline quoted or NIL value. Tagged lines are classified as OK, BYE or a command refusal
 * that carries the server's response code.
 */
#include "pelso/mail/imap/framing.hpp"

#include "mail/imap/text.hpp"
#include "pelso/mail/imap/response.hpp"
#include "pelso/support/error.hpp"

#include <limits>

namespace pelso::imap {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kKiB = 1024;

// The section inside a literal's item, in capitals.
std::string section_upper(const ImapLiteral& literal) {
    return text::ascii_uppercase(body_item_section(literal.item.section_item));
}

// A section's content is an nstring: a server may send it as a quoted string (Cyrus sends an empty
// section as "") or as NIL instead of a literal. The first such section of `uid` that `wanted` accepts,
// as the literal it stands for (NIL as no octets).
template <typename Wanted>
std::optional<ImapLiteral> inline_section_for(const std::vector<std::string>& lines, std::uint32_t uid,
                                              Wanted wanted) {
    for (const auto& fetch : fetch_responses(std::span<const std::string>(lines))) {
        if (fetch.uid != uid) continue;
        for (const auto& body : fetch.body_sections) {
            if (body.value.kind != ImapValue::Kind::Quoted && !body.value.is_nil()) continue;
            if (!wanted(body.section)) continue;
            ImapLiteral out;
            if (!body.value.is_nil()) out.data = body.value.text;
            // The literal is named as a real literal would be, so later section lookups treat both
            // alike.
            out.item = ImapLiteralItem::body_section("BODY[" + body.section + "]");
            out.uid = uid;
            return out;
        }
    }
    return std::nullopt;
}

// Matches HEADER and HEADER.FIELDS sections in any case, but not part headers such as 1.HEADER.
bool is_header_section(std::string_view section) {
    return section.size() >= 6 && text::ascii_uppercase(section.substr(0, 6)) == "HEADER";
}

}  // namespace

std::string_view body_item_section(std::string_view item) {
    std::size_t open = item.find('[');
    if (open == std::string_view::npos) return {};
    std::string_view rest = item.substr(open + 1);
    std::size_t close = rest.find(']');
    return close == std::string_view::npos ? rest : rest.substr(0, close);
}

// Held literals are searched before inline values. A found literal is removed, so a second call
// returns the next one; an inline value stays in `lines`, so repeated calls return it again.
std::optional<ImapLiteral> ImapResponse::take_header_literal_for(std::uint32_t uid) {
    for (auto it = literals.begin(); it != literals.end(); ++it) {
        if (it->uid != uid || it->item.kind != ImapLiteralItem::Kind::BodySection) continue;
        if (is_header_section(section_upper(*it))) {
            ImapLiteral out = std::move(*it);
            literals.erase(it);
            return out;
        }
    }
    return inline_section_for(lines, uid, is_header_section);
}

// Sections are compared case-insensitively with the brackets removed, and any partial origin after
// the ] is ignored, so BODY[1.2]<0> answers section 1.2.
std::optional<ImapLiteral> ImapResponse::take_body_literal_for(std::uint32_t uid, std::string_view section) {
    for (auto it = literals.begin(); it != literals.end(); ++it) {
        if (it->uid != uid || it->item.kind != ImapLiteralItem::Kind::BodySection) continue;
        if (text::iequals(body_item_section(it->item.section_item), section)) {
            ImapLiteral out = std::move(*it);
            literals.erase(it);
            return out;
        }
    }
    return inline_section_for(lines, uid, [&](std::string_view found) { return text::iequals(found, section); });
}

// Picks the largest unit that divides the limit exactly: 26214400 gives "25 MiB", 2048 gives "2
// KiB", 1536 gives "1536 bytes".
std::string byte_limit_text(std::uint64_t bytes) {
    // A limit below a MiB in MiB would read "0 MiB".
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// Accounts for one more literal of `announced` octets. literal_count is the number already taken,
// so reaching the cap refuses the next one. The overflow check comes before the sum, and the new
// running total is returned for the caller to keep.
std::uint64_t reserve_imap_literal_budget(std::size_t literal_count, std::uint64_t literal_total,
                                          std::uint64_t announced, std::uint64_t budget) {
    if (literal_count >= kMaxLiteralsPerResponse)
        throw Error("IMAP response exceeds the " + std::to_string(kMaxLiteralsPerResponse) + " literal safety limit",
                    ErrorKind::budget);
    if (announced > std::numeric_limits<std::uint64_t>::max() - literal_total)
        throw Error("IMAP literal byte count overflow", ErrorKind::budget);
    std::uint64_t total = literal_total + announced;
    if (total > budget)
        throw Error("IMAP response literals exceed the " + byte_limit_text(budget) + " safety limit", ErrorKind::budget);
    return total;
}

// The same for the text of response lines: returns text_total plus line_length, and refuses an
// overflow or a total above `limit`.
std::size_t reserve_imap_transcript_budget(std::size_t text_total, std::size_t line_length, std::size_t limit) {
    if (line_length > std::numeric_limits<std::size_t>::max() - text_total)
        throw Error("IMAP response transcript size overflow", ErrorKind::budget);
    std::size_t total = text_total + line_length;
    if (total > limit) throw Error("IMAP response transcript exceeds MIME safety limit", ErrorKind::budget);
    return total;
}

// Reads the announced octet count of a literal at the end of a line. A trailing CR LF is ignored
// and a + suffix (the non-synchronizing form) is accepted, so "... {123}\r\n" gives 123 and "{5+}"
// gives 5, while "{}" or "{1a}" give none.
std::optional<std::uint64_t> literal_length(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty() || line.back() != '}') return std::nullopt;
    line.remove_suffix(1);
    std::size_t open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view digits = line.substr(open + 1);
    while (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    return text::parse_unsigned<std::uint64_t>(digits);
}

// Every unquoted B or b is tried, and the callback returns false so the scan goes on. A later
// BODYSTRUCTURE or BODY[ therefore replaces an earlier one, and a section item keeps its closing
// ].
ImapLiteralItem literal_data_item(std::string_view line) {
    ImapLiteralItem result = ImapLiteralItem::other();
    // The last item named before the literal is the one it carries.
    text::find_unquoted(line, [&](std::size_t i) {
        if (line[i] != 'B' && line[i] != 'b') return false;
        std::string_view rest = line.substr(i);
        if (text::istarts_with(rest, "BODYSTRUCTURE")) {
            result = ImapLiteralItem::body_structure();
        } else if (text::istarts_with(rest, "BODY[")) {
            std::size_t close = rest.find(']');
            std::string_view item = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
            result = ImapLiteralItem::body_section(std::string(item));
        }
        return false;
    });
    return result;
}

// Literals read before their FETCH line's UID was known wait here by index, and all of them get
// the UID once it is found. Indexes past the end are skipped.
void backfill_fetch_literal_uids(std::vector<ImapLiteral>& literals, std::vector<std::size_t>& waiting,
                                 std::uint32_t uid) {
    for (std::size_t index : waiting)
        if (index < literals.size()) literals[index].uid = uid;
    waiting.clear();
}

// `rest` is the tagged line after its tag: "OK done" gives true, while "NO ..." and an empty rest
// give false.
bool tagged_status_is_ok(std::string_view rest) {
    auto w = text::split_whitespace(rest);
    return !w.empty() && text::iequals(w.front(), "OK");
}

// Needs a leading * and " FETCH ", with a space on each side, anywhere in the line.
bool is_untagged_fetch_start(std::string_view line) {
    std::string_view t = text::trim_start(line);
    if (t.empty() || t.front() != '*') return false;
    return text::ifind(line, " FETCH ") != std::string_view::npos;
}

// Finds "UID " outside quoted strings and reads the digits after it: "* 3 FETCH (UID 17 FLAGS ())"
// gives 17, and a UID with no digits gives none.
std::optional<std::uint32_t> fetch_uid_from_line(std::string_view line) {
    std::size_t at = text::find_unquoted(
        line, [&](std::size_t i) { return (line[i] == 'U' || line[i] == 'u') && text::istarts_with(line.substr(i), "UID "); });
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t start = at + 4;
    std::size_t end = start;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end == start) return std::nullopt;
    return text::parse_unsigned<std::uint32_t>(line.substr(start, end - start));
}

// A refusal wrapped in another context is that context's failure, not the command's.
bool is_command_refusal(const Error& error) { return error.is(ErrorKind::refused) && error.chain().size() == 1; }

// The error message keeps the trimmed tagged line. The line is also parsed again so that a
// non-empty response code, uppercased, is copied onto the error.
Error command_refusal(std::string_view tagged_line) {
    Error error("IMAP command failed: " + std::string(text::trim(tagged_line)), ErrorKind::refused);
    std::string line(tagged_line);
    auto items = read_imap_response(std::span<const std::string>(&line, 1));
    if (!items.empty() && !items.front().code.empty()) error.set_response_code(text::ascii_uppercase(items.front().code));
    return error;
}

// Leading white space is skipped, and "* BYE" must end there or be followed by white space, so "*
// BYEX" is not a BYE.
bool is_bye_line(std::string_view line) {
    std::string_view t = text::trim_start(line);
    if (!text::istarts_with(t, "* BYE")) return false;
    return t.size() == 5 || text::is_ascii_whitespace(t[5]);
}

}  // namespace pelso::imap
