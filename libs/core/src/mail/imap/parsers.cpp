/*
 * Turns IMAP response lines into typed results and quotes strings for commands. Each parser runs
 * the lines through read_imap_response, then picks out untagged data (SEARCH, EXISTS, CAPABILITY,
 * LIST-like items) or response codes on status responses (UIDVALIDITY, UIDNEXT, HIGHESTMODSEQ,
 * COPYUID). Missing data gives nullopt in most helpers. parse_search_uids and
 * parse_mailbox_identity throw protocol or budget errors instead.
 */
#include "pelso/mail/imap/parsers.hpp"

#include "mail/imap/text.hpp"
#include "pelso/mail/imap/framing.hpp"
#include "pelso/mail/imap/response.hpp"

namespace pelso::imap {

std::string quote_imap(std::string_view value) {
    bool needs_literal = false;
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') throw Error("IMAP string contains CR, LF or NUL", ErrorKind::invalid_input);
        if (static_cast<unsigned char>(c) > 0x7F) needs_literal = true;
    }
    if (needs_literal) {
        std::string out = "{" + std::to_string(value.size()) + "}\r\n";
        out.append(value);
        return out;
    }
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    for (char c : value) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::optional<std::pair<std::string, std::string_view>> parse_imap_astring(std::string_view s) {
    // Literals, including the "~{" form, are not handled and give nullopt.
    if (s.empty() || s.front() == '{' || s.starts_with("~{")) return std::nullopt;
    if (s.front() == '"') {
        std::string value;
        // A backslash takes the next character as written; a string missing its closing quote, or
        // ending in a lone backslash, gives nullopt. Example: "\"a b\" x" gives ("a b", " x").
        for (std::size_t i = 1; i < s.size(); ++i) {
            char c = s[i];
            if (c == '\\') {
                if (i + 1 >= s.size()) return std::nullopt;
                value.push_back(s[++i]);
            } else if (c == '"') {
                return std::make_pair(std::move(value), s.substr(i + 1));
            } else {
                value.push_back(c);
            }
        }
        return std::nullopt;
    }
    std::size_t i = 0;
    while (i < s.size() && text::white_space_length(s.substr(i)) == 0) ++i;
    return std::make_pair(std::string(s.substr(0, i)), s.substr(i));
}

namespace {

std::vector<ImapResponseItem> read_lines(const std::vector<std::string>& lines) {
    return read_imap_response(std::span<const std::string>(lines));
}

std::string value_text(const ImapValue& value) {
    // A list has no text of its own, so error messages show it as "(".
    if (value.is_list()) return "(";
    return value.text;
}

}  // namespace

std::vector<std::uint32_t> parse_search_uids(const std::vector<std::string>& lines) {
    const ImapResponseItem* found = nullptr;
    auto responses = read_lines(lines);
    for (const auto& r : responses) {
        // Exactly one untagged SEARCH response is required; none or several throw. A SEARCH with
        // no values gives an empty vector.
        if (r.type != ImapResponseItem::Type::Untagged || r.number || !r.is("SEARCH")) continue;
        if (found) throw Error("IMAP server returned multiple SEARCH results", ErrorKind::protocol);
        found = &r;
    }
    if (!found) throw Error("IMAP server omitted SEARCH results", ErrorKind::protocol);
    if (found->error) throw Error(*found->error, ErrorKind::protocol);
    std::vector<std::uint32_t> uids;
    for (const auto& value : found->values) {
        auto uid = value.number32();
        if (!uid) {
            std::string word = value_text(value);
            std::string_view digits = std::string_view(word).starts_with('+') ? std::string_view(word).substr(1) : word;
            // The error detail separates an all-digit value that overflows 32 bits (a leading "+"
            // allowed) from one with other characters.
            bool all_digits = value.is_atom() && !digits.empty() &&
                              digits.find_first_not_of("0123456789") == std::string_view::npos;
            throw Error("IMAP SEARCH returned malformed UID \"" + word + "\"",
                        {all_digits ? "number too large to fit in target type" : "invalid digit found in string"},
                        ErrorKind::protocol);
        }
        if (*uid == 0) throw Error("IMAP SEARCH returned invalid UID 0", ErrorKind::protocol);
        uids.push_back(*uid);
    }
    return uids;
}

std::optional<std::uint64_t> parse_imap_response_code_number(const std::vector<std::string>& lines,
                                                              std::string_view code) {
    // The first status response whose code matches in any letter case and has exactly one numeric
    // argument wins.
    for (const auto& r : read_lines(lines))
        if (r.is_status() && text::iequals(r.code, code) && r.code_args.size() == 1)
            if (auto n = r.code_args.front().number64()) return n;
    return std::nullopt;
}

std::optional<std::uint32_t> parse_uid_validity(const std::vector<std::string>& lines) {
    auto n = parse_imap_response_code_number(lines, "UIDVALIDITY");
    // A value above 32 bits is treated as absent, as is UIDNEXT below.
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

MailboxIdentity parse_mailbox_identity(const std::vector<std::string>& lines) {
    std::optional<std::uint32_t> exists;
    for (const auto& r : read_lines(lines)) {
        // Only the first numbered EXISTS is read.
        if (r.type == ImapResponseItem::Type::Untagged && r.number && r.is("EXISTS")) {
            exists = r.number;
            break;
        }
    }
    if (!exists) throw Error("IMAP server omitted EXISTS after SELECT", ErrorKind::protocol);
    // Counts above kMaxMailboxMessages are refused as a budget error.
    if (*exists > kMaxMailboxMessages)
        throw Error("IMAP mailbox contains more than the supported " + std::to_string(kMaxMailboxMessages) +
                        " messages",
                    ErrorKind::budget);
    auto validity = parse_uid_validity(lines);
    if (!validity) throw Error("IMAP server omitted UIDVALIDITY after SELECT", ErrorKind::protocol);
    MailboxIdentity id;
    id.exists = *exists;
    id.uid_validity = *validity;
    if (auto next = parse_imap_response_code_number(lines, "UIDNEXT"); next && *next <= UINT32_MAX)
        id.uid_next = static_cast<std::uint32_t>(*next);
    id.highest_modseq = parse_imap_response_code_number(lines, "HIGHESTMODSEQ");
    return id;
}

bool mailbox_identity_is_stable(const MailboxIdentity& earlier, const MailboxIdentity& later) {
    if (earlier.exists != later.exists || earlier.uid_validity != later.uid_validity) return false;
    // Stability requires UIDNEXT on both sides. HIGHESTMODSEQ is compared only when both
    // identities carry it.
    if (!earlier.uid_next || !later.uid_next || *earlier.uid_next != *later.uid_next) return false;
    if (earlier.highest_modseq && later.highest_modseq && *earlier.highest_modseq != *later.highest_modseq)
        return false;
    return true;
}

void verify_mailbox_uid_validity(std::uint32_t stored, std::uint32_t current, std::string_view verb) {
    if (stored != current)
        throw Error("mailbox identity changed; sync the account before " + std::string(verb) + " this message",
                    ErrorKind::conflict);
}

bool imap_error_confirms_nonexistent(const Error& error) {
    return is_command_refusal(error) && error.response_code() == "NONEXISTENT";
}

namespace {

bool has_capability(const std::vector<std::string>& lines, std::string_view name) {
    // Capability names are compared exactly, with case.
    for (const auto& c : response_capabilities(read_lines(lines)))
        if (c == name) return true;
    return false;
}

}  // namespace

bool supports_idle(const std::vector<std::string>& lines) { return has_capability(lines, "IDLE"); }

bool supports_condstore(const std::vector<std::string>& lines) { return has_capability(lines, "CONDSTORE"); }

bool supports_uidplus(const std::vector<std::string>& lines) {
    // Only the untagged CAPABILITY data counts here, not a response code.
    for (const auto& r : read_lines(lines)) {
        if (r.type != ImapResponseItem::Type::Untagged || r.number || !r.is("CAPABILITY")) continue;
        for (const auto& v : r.values)
            if (v.is_atom("UIDPLUS")) return true;
    }
    return false;
}

std::optional<std::uint32_t> parse_copy_uid(const std::vector<std::string>& lines) {
    for (const auto& r : read_lines(lines))
        // The code is matched as spelled: "[COPYUID " exactly.
        if (r.is_status() && r.code == "COPYUID" && r.code_args.size() >= 3)
            if (auto uid = r.code_args[2].number32()) return uid;
    return std::nullopt;
}

std::optional<CopyUid> parse_copy_uid_code(const std::vector<std::string>& lines) {
    for (const auto& r : read_lines(lines))
        if (r.is_status() && r.code == "COPYUID" && r.code_args.size() >= 3) {
            auto validity = r.code_args[0].number32();
            auto source = r.code_args[1].number32();
            auto uid = r.code_args[2].number32();
            // All three arguments must parse, otherwise later COPYUID codes are tried.
            if (validity && source && uid) return CopyUid{*validity, *source, *uid};
        }
    return std::nullopt;
}

// True for numbered EXISTS or EXPUNGE, any untagged FETCH carrying FLAGS, and VANISHED; everything
// else in the line is ignored.
bool is_idle_invalidation(std::string_view line) {
    std::vector<std::string> one{std::string(line)};
    for (const auto& r : read_lines(one)) {
        if (r.type != ImapResponseItem::Type::Untagged) continue;
        if (r.number && (r.is("EXISTS") || r.is("EXPUNGE"))) return true;
        if (r.fetch && r.fetch->flags) return true;
        if (!r.number && r.is("VANISHED")) return true;
    }
    return false;
}

}  // namespace pelso::imap
