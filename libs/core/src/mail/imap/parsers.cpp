#include "pelso/mail/imap/parsers.hpp"

#include "mail/imap/text.hpp"

namespace pelso::imap {

std::string quote_imap(std::string_view value) {
    bool needs_literal = false;
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') throw Error("IMAP string contains CR, LF or NUL");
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
    if (s.empty() || s.front() == '{' || s.starts_with("~{")) return std::nullopt;
    if (s.front() == '"') {
        std::string value;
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

std::vector<std::uint32_t> parse_search_uids(const std::vector<std::string>& lines) {
    std::optional<std::string_view> list;
    for (const auto& line : lines) {
        std::string_view t = text::trim(line);
        if (t.size() < 8 || !text::iequals(t.substr(0, 8), "* SEARCH")) continue;
        if (t.size() > 8 && text::white_space_length(t.substr(8)) == 0) continue;
        if (list) throw Error("IMAP server returned multiple SEARCH results");
        list = text::trim(t.substr(8));
    }
    if (!list) throw Error("IMAP server omitted SEARCH results");
    std::vector<std::uint32_t> uids;
    for (std::string_view word : text::words(*list)) {
        auto uid = text::parse_unsigned<std::uint32_t>(word);
        if (!uid) {
            std::string_view digits = word.starts_with('+') ? word.substr(1) : word;
            bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
            throw Error("IMAP SEARCH returned malformed UID \"" + std::string(word) + "\"",
                        {all_digits ? "number too large to fit in target type" : "invalid digit found in string"});
        }
        if (*uid == 0) throw Error("IMAP SEARCH returned invalid UID 0");
        uids.push_back(*uid);
    }
    return uids;
}

std::optional<std::uint64_t> parse_imap_response_code_number(const std::vector<std::string>& lines,
                                                              std::string_view code) {
    std::string pattern = "[" + std::string(code) + " ";
    for (const auto& line : lines) {
        std::string upper = text::to_ascii_upper(line);
        std::size_t at = upper.find(pattern);
        if (at == std::string::npos) continue;
        std::size_t start = at + pattern.size();
        std::size_t close = upper.find(']', start);
        if (close == std::string::npos) continue;
        if (auto n = text::parse_unsigned<std::uint64_t>(text::trim(std::string_view(upper).substr(start, close - start))))
            return n;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parse_uid_validity(const std::vector<std::string>& lines) {
    auto n = parse_imap_response_code_number(lines, "UIDVALIDITY");
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

MailboxIdentity parse_mailbox_identity(const std::vector<std::string>& lines) {
    std::optional<std::uint32_t> exists;
    for (const auto& line : lines) {
        auto w = text::words(line);
        if (w.size() < 3 || w[0] != "*" || !text::iequals(w[2], "EXISTS")) continue;
        if (auto n = text::parse_unsigned<std::uint32_t>(w[1])) {
            exists = n;
            break;
        }
    }
    if (!exists) throw Error("IMAP server omitted EXISTS after SELECT");
    if (*exists > kMaxMailboxMessages)
        throw Error("IMAP mailbox contains more than the supported " + std::to_string(kMaxMailboxMessages) +
                    " messages");
    auto validity = parse_uid_validity(lines);
    if (!validity) throw Error("IMAP server omitted UIDVALIDITY after SELECT");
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
    if (!earlier.uid_next || !later.uid_next || *earlier.uid_next != *later.uid_next) return false;
    if (earlier.highest_modseq && later.highest_modseq && *earlier.highest_modseq != *later.highest_modseq)
        return false;
    return true;
}

void verify_mailbox_uid_validity(std::uint32_t stored, std::uint32_t current, std::string_view verb) {
    if (stored != current)
        throw Error("mailbox identity changed; sync the account before " + std::string(verb) + " this message");
}

bool imap_error_confirms_nonexistent(const Error& error) {
    return text::to_ascii_upper(error.message()).find("[NONEXISTENT]") != std::string::npos;
}

namespace {

bool any_line_has_word(const std::vector<std::string>& lines, std::string_view word) {
    for (const auto& line : lines) {
        std::string upper = text::to_ascii_upper(line);
        for (std::string_view w : text::words(upper))
            if (w == word) return true;
    }
    return false;
}

}  // namespace

bool supports_idle(const std::vector<std::string>& lines) { return any_line_has_word(lines, "IDLE"); }

bool supports_condstore(const std::vector<std::string>& lines) { return any_line_has_word(lines, "CONDSTORE"); }

bool supports_uidplus(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        auto w = text::words(line);
        if (w.size() < 2 || w[0] != "*" || !text::iequals(w[1], "CAPABILITY")) continue;
        for (std::size_t i = 2; i < w.size(); ++i)
            if (text::iequals(w[i], "UIDPLUS")) return true;
    }
    return false;
}

std::optional<std::uint32_t> parse_copy_uid(const std::vector<std::string>& lines) {
    static constexpr std::string_view kCode = "[COPYUID ";
    for (const auto& line : lines) {
        std::size_t at = line.find(kCode);
        if (at == std::string::npos) continue;
        std::size_t start = at + kCode.size();
        std::size_t close = line.find(']', start);
        if (close == std::string::npos) continue;
        auto w = text::words(std::string_view(line).substr(start, close - start));
        if (w.size() < 3) continue;
        if (auto uid = text::parse_unsigned<std::uint32_t>(w[2])) return uid;
    }
    return std::nullopt;
}

bool is_idle_invalidation(std::string_view line) {
    std::string upper = text::to_ascii_upper(text::trim_start(line));
    if (upper.empty() || upper.front() != '*') return false;
    if (upper.find(" EXISTS") != std::string::npos || upper.find(" EXPUNGE") != std::string::npos) return true;
    if (upper.find(" FETCH ") != std::string::npos && upper.find("FLAGS") != std::string::npos) return true;
    return upper.starts_with("* VANISHED");
}

}  // namespace pelso::imap
