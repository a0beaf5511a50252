/*
 * Checks links from unsubscribe headers. Mailto URLs are parsed into a recipient, subject and
 * body, and web URLs are judged by host, scheme and credentials. parse_mailto_action
 * percent-decodes the path and the to, subject and body query fields, then applies length,
 * character and mailbox checks, throwing an invalid_input Error on any failure. is_safe_web_url
 * rejects hosts named localhost, literal addresses that is_public_address refuses, credentials and
 * schemes other than http and https; is_safe_one_click_url further requires https.
 */
#include "pelso/mail/mime/mailto.hpp"

#include "pelso/mail/mime/compose.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"
#include "pelso/support/text.hpp"

#include <optional>

namespace pelso::mime {

namespace {

// Every mailto rejection uses this one message, so callers cannot tell which check failed.
[[noreturn]] void invalid_address() { throw Error("invalid unsubscribe email address", ErrorKind::invalid_input); }

// The explicit length of 3 keeps the NUL in the set; a plain literal would end at it.
bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

bool in_v4(std::uint32_t a, std::uint32_t net, int prefix) {
    // Prefix 0 is handled separately because shifting a 32-bit value by 32 is undefined. net must
    // already have zero host bits: in_v4(0x12345678, 0x12340000, 16) masks to 0x12340000 and
    // matches.
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (a & mask) == net;
}

bool is_public_v4(std::uint32_t a) {
    struct Range {
        std::uint32_t net;
        int prefix;
    };
    // An address inside any of these ranges is not public; the first matching range returns.
    static constexpr Range refused[] = {
        {0x00000000, 8},  {0x0A000000, 8},   {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
        {0xAC100000, 12}, {0xC0000000, 24},  {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16},
        {0xC6120000, 15}, {0xC6336400, 24},  {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
    };
    for (const auto& r : refused)
        if (in_v4(a, r.net, r.prefix)) return false;
    return true;
}

// Compares the first prefix bits of the address, most significant first, with prefix_bytes padded
// with zero bytes, so prefixes such as /10 or /7 need no byte alignment.
bool in_v6(const IpAddress& a, std::initializer_list<std::uint8_t> prefix_bytes, int prefix) {
    std::array<std::uint8_t, 16> net{};
    std::size_t i = 0;
    for (auto b : prefix_bytes) net[i++] = b;
    for (int bit = 0; bit < prefix; ++bit) {
        int byte = bit / 8, shift = 7 - bit % 8;
        if (((a.bytes[static_cast<std::size_t>(byte)] >> shift) & 1) != ((net[static_cast<std::size_t>(byte)] >> shift) & 1))
            return false;
    }
    return true;
}

}  // namespace

// Decodes each %XX escape that has two hex digits and leaves any other '%' as it is, then requires
// the result to be valid UTF-8, throwing invalid_input otherwise; "a%20b" becomes "a b" and "%zz"
// stays "%zz".
std::string decode_mailto_component(std::string_view component) {
    std::string out;
    out.reserve(component.size());
    for (std::size_t i = 0; i < component.size(); ++i) {
        if (component[i] == '%' && i + 2 < component.size() && text::hex_digit_value(component[i + 1]) >= 0 &&
            text::hex_digit_value(component[i + 2]) >= 0) {
            out += static_cast<char>(text::hex_digit_value(component[i + 1]) * 16 + text::hex_digit_value(component[i + 2]));
            i += 2;
        } else {
            out += component[i];
        }
    }
    if (!text::is_valid_utf8(out))
        throw Error("invalid UTF-8 in unsubscribe email request", {"invalid utf-8 sequence"}, ErrorKind::invalid_input);
    return out;
}

MailtoAction parse_mailto_action(const Url& url) {
    // A mailto URL must have no host and no password; the recipient comes from the path or a to
    // field.
    if (url.scheme != "mailto" || url.host || !url.password.empty()) invalid_address();
    std::string path = decode_mailto_component(url.path);

    std::optional<std::string> to, subject, body;
    if (url.query) {
        std::string_view query = *url.query;
        for (;;) {
            std::size_t amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            std::size_t eq = pair.find('=');
            std::string name = decode_mailto_component(pair.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : decode_mailto_component(pair.substr(eq + 1));
            std::string lowered = text::ascii_lowercase(name);
            // Field names match case-insensitively, and only the first occurrence of each is kept.
            // A name without '=' sets an empty value. Every name and value is decoded, even for
            // unknown fields, so bad UTF-8 anywhere in the query throws.
            std::optional<std::string>* slot = lowered == "to" ? &to : lowered == "subject" ? &subject : lowered == "body" ? &body : nullptr;
            if (slot && !*slot) *slot = std::move(value);
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }

    std::string recipient(text::trim(path));
    // The recipient may come from the path or from a to field, not both: mailto:a@x?to=b@y is
    // rejected rather than choosing one.
    if (!recipient.empty() && to) throw Error("ambiguous unsubscribe email recipient", ErrorKind::invalid_input);
    if (recipient.empty()) recipient = std::string(text::trim(to.value_or("")));

    MailtoAction action{recipient, subject.value_or(""), body.value_or("")};
    if (action.recipient.empty() || action.recipient.size() > kMaxMailtoRecipientBytes) invalid_address();
    // Only a single address is accepted, so any comma fails.
    if (action.recipient.find(',') != std::string::npos) invalid_address();
    if (has_line_break_or_nul(action.recipient)) invalid_address();
    if (action.subject.size() > kMaxMailtoSubjectBytes || has_line_break_or_nul(action.subject)) invalid_address();
    // The body may contain line breaks but not NUL; the subject may contain neither.
    if (action.body.size() > kMaxMailtoBodyBytes || action.body.find('\0') != std::string::npos) invalid_address();
    try {
        // Any Error from mailbox parsing becomes the same invalid-address error.
        parse_recipient_mailbox(action.recipient);
    } catch (const Error&) {
        invalid_address();
    }
    return action;
}

bool is_safe_web_url(const Url& url) {
    // A literal address must be public, while a name only has to avoid localhost and its
    // subdomains; names are not resolved here.
    if (!url.host) return false;
    if (url.ip) {
        if (!is_public_address(*url.ip)) return false;
    } else {
        std::string host = text::ascii_lowercase(*url.host);
        // A final dot names the same host: "localhost." is localhost.
        if (host.ends_with('.')) host.pop_back();
        if (host == "localhost" || host.ends_with(".localhost")) return false;
    }
    if (url.scheme != "http" && url.scheme != "https") return false;
    return url.username.empty() && url.password.empty();
}

bool is_safe_one_click_url(const Url& url) { return url.scheme == "https" && is_safe_web_url(url); }

bool is_public_address(const IpAddress& address) {
    if (!address.v6) return is_public_v4(address.v4_value());
    // When the first ten bytes are zero and bytes 10 and 11 are both 00 or both FF, the address is
    // judged as IPv4 through v4_value.
    bool first_five_zero = true;
    for (int i = 0; i < 10; ++i) first_five_zero = first_five_zero && address.bytes[static_cast<std::size_t>(i)] == 0;
    bool sixth_zero = address.bytes[10] == 0 && address.bytes[11] == 0;
    bool sixth_ffff = address.bytes[10] == 0xFF && address.bytes[11] == 0xFF;
    if (first_five_zero && (sixth_zero || sixth_ffff)) return is_public_v4(address.v4_value());

    // An address within any of these prefixes is not public.
    if (in_v6(address, {0xfe, 0x80}, 10) || in_v6(address, {0xfc}, 7) || in_v6(address, {0xfe, 0xc0}, 10) ||
        in_v6(address, {0xff}, 8) || in_v6(address, {0x01, 0x00}, 64) || in_v6(address, {0x20, 0x01, 0, 0}, 32) ||
        in_v6(address, {0x20, 0x01, 0, 0x02, 0, 0}, 48) || in_v6(address, {0x20, 0x01, 0x0d, 0xb8}, 32) ||
        in_v6(address, {0x20, 0x02}, 16) || in_v6(address, {0, 0x64, 0xff, 0x9b}, 96))
        return false;
    // 64:ff9b:1::/48 is the local-use NAT64 prefix; its /96 form has groups four to six zero.
    if (in_v6(address, {0, 0x64, 0xff, 0x9b, 0, 0x01}, 48) && address.bytes[6] == 0 && address.bytes[7] == 0 &&
        address.bytes[8] == 0 && address.bytes[9] == 0 && address.bytes[10] == 0 && address.bytes[11] == 0)
        return false;
    return true;
}

}  // namespace pelso::mime
