/*
 * Reads address-bearing header values with GMime: message-id lists, the first sender of a From
 * value, every mailbox of a To value, and angle-bracketed URL lists. Each loose value is first
 * made into a raw header value by single_header_value, so it meets the header parser's budgets,
 * then unfolded and parsed into an InternetAddressList held by GPtr. Groups are flattened into
 * their members, entries without an address are skipped, and parsed_header_mailboxes keeps only
 * those passing is_bounded_mailbox_address.
 */
#include "pelso/mail/mime/addresses.hpp"

#include "mail/mime/gmime_support.hpp"
#include "pelso/support/text.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/mail/mime/budget_preflight.hpp"
#include "pelso/support/error.hpp"

namespace pelso::mime {

namespace {

using detail::GPtr;

// Room for a header name, ": " and CR LF within the header budget.
constexpr std::size_t single_line_value_limit = mime_budget::max_header_bytes - 64;

// A value read as the raw value of a one-header block "{name}: {value}", so that it meets the same
// budgets and readers as a real header. A value on one line within the header budget is its own raw
// value, and parsing the block would return it unchanged; anything else goes through the parser.
std::optional<std::string> single_header_value(std::string_view name, std::string_view value) {
    // One line within the limit is returned as it stands; longer or multi-line values are parsed,
    // and a parse failure or missing header gives nullopt.
    if (value.size() <= single_line_value_limit && value.find_first_of("\r\n") == std::string_view::npos)
        return std::string(value);
    std::string block;
    // The 6 extra bytes are ": " and the two CR LF pairs.
    block.reserve(name.size() + value.size() + 6);
    block.append(name).append(": ").append(value).append("\r\n\r\n");
    try {
        ParsedMessage message = parse_header_block(block);
        const HeaderField* h = first_header(message, name);
        if (!h) return std::nullopt;
        return h->raw_value;
    } catch (const Error&) {
        return std::nullopt;
    }
}

GPtr<InternetAddressList> parse_addresses(const std::string& raw_value) {
    // Folded lines are joined before parsing; the unfolded copy is GLib memory and is released
    // with g_free once parsed.
    char* unfolded = g_mime_utils_header_unfold(raw_value.c_str());
    GPtr<InternetAddressList> list(internet_address_list_parse(detail::parser_options(), unfolded));
    g_free(unfolded);
    return list;
}

GPtr<InternetAddressList> address_list(const ParsedMessage& message, std::string_view header) {
    const HeaderField* h = first_header(message, header);
    if (!h) return nullptr;
    return parse_addresses(h->raw_value);
}

// Groups and mailboxes with an empty address give nullopt; the name is set only when non-empty.
std::optional<FirstAddress> mailbox_entry(InternetAddress* a) {
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) return std::nullopt;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    if (!addr || !*addr) return std::nullopt;
    FirstAddress out;
    out.address = addr;
    if (const char* name = internet_address_get_name(a); name && *name) out.name = name;
    return out;
}

bool has_group(InternetAddressList* list) {
    int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i)
        if (INTERNET_ADDRESS_IS_GROUP(internet_address_list_get_address(list, i))) return true;
    return false;
}

// Every mailbox of the list in order, group members in place of their group.
template <class F>
void for_each_mailbox(InternetAddressList* list, F&& f) {
    // Returning false from `f` ends the whole walk, even inside a group; a group without a member
    // list adds nothing.
    int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
            int m = members ? internet_address_list_length(members) : 0;
            for (int j = 0; j < m; ++j)
                if (!f(internet_address_list_get_address(members, j))) return;
        } else if (!f(a)) {
            return;
        }
    }
}

// With no group in the list, the first entry alone decides; otherwise the first usable mailbox of
// the flattened list is taken.
std::optional<FirstAddress> first_sender(InternetAddressList* list) {
    if (!list || internet_address_list_length(list) == 0) return std::nullopt;
    if (!has_group(list)) return mailbox_entry(internet_address_list_get_address(list, 0));
    std::optional<FirstAddress> found;
    for_each_mailbox(list, [&](InternetAddress* a) {
        found = mailbox_entry(a);
        return !found;
    });
    return found;
}

// C0 controls, DEL and the C1 range.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

// Needs both '<' and '>'. Each parsed id is rewrapped in angle brackets and joined by single
// spaces, empty ids dropped; nullopt when none remain. GMime is set up before use and the list is
// freed before returning.
std::optional<std::string> canonical_message_ids(std::string_view value) {
    if (value.find('<') == std::string_view::npos || value.find('>') == std::string_view::npos)
        return std::nullopt;
    auto raw = single_header_value("Message-ID", value);
    if (!raw) return std::nullopt;
    detail::ensure_gmime();
    GMimeReferences* refs = g_mime_references_parse(detail::parser_options(), raw->c_str());
    if (!refs) return std::nullopt;
    std::string out;
    int n = g_mime_references_length(refs);
    for (int i = 0; i < n; ++i) {
        const char* id = g_mime_references_get_message_id(refs, i);
        if (!id || !*id) continue;
        if (!out.empty()) out.push_back(' ');
        out.append("<").append(id).append(">");
    }
    g_mime_references_free(refs);
    if (out.empty()) return std::nullopt;
    return out;
}

// When nothing parses, the result has no name and the value as given in place of the address.
FirstAddress parse_first_address(std::string_view value) {
    if (auto raw = single_header_value("From", value))
        if (auto found = first_sender(parse_addresses(*raw).get())) return *found;
    return {std::nullopt, std::string(value)};
}

// Reads the first From header of an already parsed message; nullopt when it is absent or has no
// usable mailbox.
std::optional<std::string> first_parsed_address(const ParsedMessage& message) {
    if (auto found = first_sender(address_list(message, "From").get())) return std::move(found->address);
    return std::nullopt;
}

// Walks every mailbox, group members included, without stopping early; addresses failing the
// bounds check are left out.
std::vector<std::string> parsed_header_mailboxes(std::string_view value) {
    std::vector<std::string> out;
    auto raw = single_header_value("To", value);
    if (!raw) return out;
    auto list = parse_addresses(*raw);
    if (!list) return out;
    for_each_mailbox(list.get(), [&](InternetAddress* a) {
        if (auto entry = mailbox_entry(a); entry && is_bounded_mailbox_address(entry->address))
            out.push_back(std::move(entry->address));
        return true;
    });
    return out;
}

// Example: "a@b" passes; "a.@b" fails on the dot ending the local part, and "a@b@c" on the second
// '@'. Whitespace, control characters and the listed specials anywhere also fail.
bool is_bounded_mailbox_address(std::string_view text) {
    if (text.empty() || text.size() > max_mailbox_address_bytes) return false;
    auto at = text.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 >= text.size()) return false;
    std::string_view local = text.substr(0, at);
    std::string_view domain = text.substr(at + 1);
    if (domain.find('@') != std::string_view::npos) return false;
    if (local.front() == '.' || local.back() == '.' || domain.front() == '.' || domain.back() == '.') return false;
    if (!text::is_valid_utf8(text)) return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = text::next_code_point_lossy(text, pos);
        if (text::is_unicode_whitespace(cp) || is_control(cp)) return false;
        switch (cp) {
            case '"':
            case '(':
            case ')':
            case ',':
            case ':':
            case ';':
            case '<':
            case '>': return false;
            default: break;
        }
    }
    return true;
}

// Pairs are scanned left to right and text between them is ignored; an unclosed '<' ends the scan,
// and content that is not an absolute URL is skipped.
std::vector<Url> parse_list_urls(std::string_view value) {
    std::vector<Url> out;
    std::size_t pos = 0;
    while (true) {
        auto open = value.find('<', pos);
        if (open == std::string_view::npos) break;
        auto close = value.find('>', open);
        if (close == std::string_view::npos) break;
        if (auto url = parse_absolute_url(text::trim(value.substr(open + 1, close - open - 1))))
            out.push_back(std::move(*url));
        pos = close + 1;
    }
    return out;
}

}  // namespace pelso::mime
