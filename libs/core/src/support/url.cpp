/*
 * Parses absolute URLs into Url records and prints IP addresses. parse_absolute_url checks the
 * scheme and lower-cases it. Text without "//" after the scheme is split here into opaque path,
 * query and fragment. Text with it goes to libcurl, and the host libcurl returns is read again:
 * through parse_host_text for http, https, ws, wss and ftp, or, for other schemes, percent-encoded
 * again and checked by a second libcurl round trip. The other parts come from libcurl, a default
 * port is dropped, and serialized is built from the parts.
 */
#include "pelso/support/url.hpp"

#include "pelso/support/text.hpp"
#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <memory>
#include <vector>

// libcurl's URL API splits the URL, checks and normalises its path, port and user part, and reads the
// numeric IPv4 forms. Where it departs from the WHATWG rules that browsers (and so the pages a user is
// sent to) follow, the host is read again here: a host that ends in a number but is no valid IPv4
// address (curl keeps "1.2.3.256", "4294967296" or "a.b.09" as names), a trailing dot on an address,
// IDNA names (curl's own conversion fails without a locale), upper-case names and IPv6 zones.

namespace pelso {

// Bytes 12 to 15 hold the value, most significant first: 0xC0A80001 gives C0 A8 00 01, printed as
// 192.168.0.1.
IpAddress IpAddress::v4(std::uint32_t value) {
    IpAddress a;
    a.bytes[12] = static_cast<std::uint8_t>(value >> 24);
    a.bytes[13] = static_cast<std::uint8_t>(value >> 16);
    a.bytes[14] = static_cast<std::uint8_t>(value >> 8);
    a.bytes[15] = static_cast<std::uint8_t>(value);
    return a;
}

std::uint32_t IpAddress::v4_value() const {
    return (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) | (std::uint32_t{bytes[14]} << 8) |
           std::uint32_t{bytes[15]};
}

std::string to_string(const IpAddress& address) {
    if (!address.v6) {
        std::uint32_t v = address.v4_value();
        return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." +
               std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
    }
    std::array<std::uint16_t, 8> pieces{};
    for (int i = 0; i < 8; ++i)
        pieces[i] = static_cast<std::uint16_t>((address.bytes[2 * i] << 8) | address.bytes[2 * i + 1]);
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        // best_len starts at 1 and the test is strict, so a lone zero piece stays and a tie keeps
        // the earlier run: 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        // At the front the run writes "::"; elsewhere it writes one ":" after the previous piece's
        // own. When the run reaches the last piece nothing follows, so 1:0:0:0:0:0:0:0 gives
        // "1::".
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::string piece;
        std::uint16_t v = pieces[i];
        // Hex digits are built lowest first with no leading zeros, and the do-while writes "0" for
        // a zero piece.
        do {
            piece.insert(piece.begin(), hex[v & 0xF]);
            v >>= 4;
        } while (v);
        out += piece;
        if (i != 7) out += ':';
    }
    return out;
}

namespace {

// These are the WHATWG special schemes other than file, and only these get their host parsed as a
// domain or an address.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Only a "%" followed by two hex digits is decoded ("%41" is "A"); any other "%" stays as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && text::hex_digit_value(s[i + 1]) >= 0 && text::hex_digit_value(s[i + 2]) >= 0) {
            out += static_cast<char>(text::hex_digit_value(s[i + 1]) * 16 + text::hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Controls, space, DEL and the listed punctuation are refused in a domain.
bool is_forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    switch (c) {
        case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
        case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// One part of an IPv4 host: decimal, octal after a leading 0, hexadecimal after 0x; "0x" alone is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    if (part.empty()) return 0;
    // The cap of 0xFFFFFFFF * 256 lies above the largest limit parse_whatwg_ipv4 allows (2^32), so
    // a capped value still fails, and the next multiplication cannot overflow 64 bits.
    std::uint64_t value = 0;
    for (char c : part) {
        int d = text::hex_digit_value(c);
        // A digit outside the radix fails: "09" is octal and fails, "0x1F" gives 31 and "017"
        // gives 15.
        if (d < 0 || d >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: too large either way
    }
    return value;
}

// There is always at least one part: "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// One trailing empty label is ignored, and the last label counts if it is all digits or parses as
// an IPv4 number. "a.b.09" counts and then fails as IPv4; "example.com" does not count, because
// "com" holds letters outside base 10.
bool ends_in_a_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

// UTS #46 ToASCII, non-transitional, as WHATWG's "domain to ASCII" asks; plain ASCII names only lose case.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // ASCII names skip libidn2 and are only lower-cased. Other names are converted by
    // idn2_to_ascii_8z, whose result is freed with idn2_free after it is copied.
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return text::ascii_lowercase(domain);
    char* out = nullptr;
    if (idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK || !out) return std::nullopt;
    std::string result = text::ascii_lowercase(out);
    idn2_free(out);
    return result;
}

// decode is false when libcurl has already percent-decoded the host. Results are serialised as
// compressed IPv6 in brackets, dotted-decimal IPv4, or a domain in lower-case ASCII.
std::optional<ParsedHost> parse_host_text(std::string_view host, bool decode) {
    if (host.empty()) return std::nullopt;
    if (host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return std::nullopt;
        auto ip = parse_whatwg_ipv6(host.substr(1, host.size() - 2));
        if (!ip) return std::nullopt;
        return ParsedHost{UrlHostKind::Ipv6, "[" + to_string(*ip) + "]", ip};
    }
    std::string domain = decode ? percent_decode(host) : std::string(host);
    auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii)
        if (is_forbidden_domain_char(c)) return std::nullopt;
    // Example: "0x7F.1" becomes the IPv4 host 127.0.0.1.
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_whatwg_ipv4(*ascii);
        if (!v4) return std::nullopt;
        IpAddress ip = IpAddress::v4(*v4);
        return ParsedHost{UrlHostKind::Ipv4, to_string(ip), ip};
    }
    return ParsedHost{UrlHostKind::Domain, *ascii, std::nullopt};
}

struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* value = nullptr;
    // An absent part or any libcurl error reads as nullopt; libcurl's copy is freed after it is
    // copied.
    if (curl_url_get(u, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string s(value);
    curl_free(value);
    return s;
}

// The first character must be a lower-case letter, and the rest letters, digits, "+", "-" or ".";
// parse_absolute_url lower-cases first, so upper-case input still passes.
bool valid_scheme(std::string_view s) {
    if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z'))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

// WHATWG's percent-encoding of one component: bytes outside printable ASCII and those in `extra`.
void append_percent_encoded(std::string& out, unsigned char c) {
    static const char* hex = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

std::string encode_component(std::string_view s, std::string_view extra) {
    std::string out;
    for (unsigned char c : s) {
        // A space is kept raw unless extra lists it. Any other byte below 0x21 or above 0x7E, and
        // any byte in extra, becomes %XX in upper-case hex: "é" (C3 A9) gives "%C3%A9".
        if (c < 0x21 || c > 0x7E || extra.find(static_cast<char>(c)) != std::string_view::npos) {
            if (c == ' ' && extra.find(' ') == std::string_view::npos)
                out += ' ';
            else
                append_percent_encoded(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// An opaque host as libcurl decoded it, encoded again: C0 controls, DEL and non-ASCII bytes as WHATWG's
// opaque host has them, and "%" too, so that reading the result back decodes to the same host.
std::string encode_opaque_host(std::string_view host) {
    std::string out;
    for (unsigned char c : host) {
        if (c < 0x20 || c >= 0x7F || c == '%')
            append_percent_encoded(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// Whether libcurl reads the encoded opaque host back as the host it gave. It writes a host that is a number
// as a dotted IPv4 address, so a host that only became a number by percent-decoding ("np://03%340" gives
// "0340") would read back as another host ("0.0.0.224").
bool opaque_host_reads_back(const std::string& scheme, const std::string& decoded, const std::string& encoded) {
    std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
    if (!u) return false;
    const std::string text = scheme + "://" + encoded + "/";
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK)
        return false;
    return url_part(u.get(), CURLUPART_HOST) == decoded;
}

// A URL without an authority: scheme, opaque path, query and fragment.
std::optional<Url> parse_opaque(std::string scheme, std::string_view rest) {
    Url url;
    url.scheme = std::move(scheme);
    // The fragment is cut at the first "#" before the query is cut at the first "?", so a "?"
    // after "#" stays in the fragment. Example: "x:a b?c d#e" gives path "a b", query "c%20d" and
    // fragment "e".
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = encode_component(rest.substr(hash + 1), " \"<>`");
        rest = rest.substr(0, hash);
    }
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = encode_component(rest.substr(question + 1), " \"#<>");
        rest = rest.substr(0, question);
    }
    url.path = encode_component(rest, "");
    url.serialized = url.scheme + ":" + url.path;
    if (url.query) url.serialized += "?" + *url.query;
    if (url.fragment) url.serialized += "#" + *url.fragment;
    return url;
}

}  // namespace

std::optional<std::uint32_t> parse_whatwg_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // Example: "127.1" gives the numbers 127 and 1. The last number may use the three bytes the
    // missing parts leave (limit 2^24), so the result is 127 << 24 | 1, which is 127.0.0.1. More
    // than four parts, an earlier number above 255, or an empty part other than one trailing one
    // all fail.
    std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return std::nullopt;
    std::uint64_t value = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(value);
}

// Pieces are up to four hex digits each, with at most one "::", whose position compress records,
// and an optional dotted IPv4 tail. At the end, the pieces after compress are moved to the end of
// the address.
std::optional<IpAddress> parse_whatwg_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        int value = 0, length = 0;
        while (length < 4 && at(p) != -1 && text::hex_digit_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + text::hex_digit_value(static_cast<char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (at(p) < '0' || at(p) > '9') return std::nullopt;
                while (at(p) >= '0' && at(p) <= '9') {
                    int number = at(p) - '0';
                    // A digit that follows a leading 0 fails, so "01" is refused.
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            // A single ":" must be followed by more input, so a trailing one fails.
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            // Anything else fails, including a fifth hex digit.
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Example: "1::2" leaves piece 3 and compress 2, so one swap moves the 2 from address[2]
        // to address[7], giving 1:0:0:0:0:0:0:2. Without "::" all eight pieces must be present.
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(*compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    IpAddress ip;
    ip.v6 = true;
    for (int i = 0; i < 8; ++i) {
        ip.bytes[static_cast<std::size_t>(2 * i)] = static_cast<std::uint8_t>(address[static_cast<std::size_t>(i)] >> 8);
        ip.bytes[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::uint8_t>(address[static_cast<std::size_t>(i)]);
    }
    return ip;
}

std::optional<ParsedHost> parse_special_host(std::string_view host) { return parse_host_text(host, true); }

std::optional<Url> parse_absolute_url(std::string_view text) {
    // A C0 control or DEL anywhere refuses the whole URL.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string scheme = text::ascii_lowercase(text.substr(0, colon));
    if (!valid_scheme(scheme)) return std::nullopt;
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) {
        // Special schemes without "//" would need WHATWG's slash-forgiving steps; they are refused.
        if (is_special(scheme)) return std::nullopt;
        return parse_opaque(std::move(scheme), rest);
    }

    std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
    if (!u) return std::nullopt;
    std::string input(text);
    // CURLU_NON_SUPPORT_SCHEME lets libcurl accept any scheme, and CURLU_URLENCODE has it
    // percent-encode what needs encoding.
    if (curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK)
        return std::nullopt;
    // WHATWG knows no IPv6 zone identifiers.
    if (url_part(u.get(), CURLUPART_ZONEID)) return std::nullopt;

    Url url;
    url.scheme = std::move(scheme);
    auto host = url_part(u.get(), CURLUPART_HOST);
    // An empty host is kept only for non-special schemes; special schemes need a host.
    if (host && !host->empty()) {
        if (is_special(url.scheme)) {
            auto parsed = parse_host_text(*host, false);
            if (!parsed) return std::nullopt;
            url.host_kind = parsed->kind;
            url.host = parsed->serialized;
            url.ip = parsed->ip;
        } else {
            // libcurl hands the host back percent-decoded; an opaque host keeps control and non-ASCII bytes
            // encoded, or the serialised URL would carry them raw and no longer read back.
            url.host_kind = UrlHostKind::Opaque;
            url.host = encode_opaque_host(*host);
            if (!opaque_host_reads_back(url.scheme, *host, *url.host)) return std::nullopt;
        }
    } else if (is_special(url.scheme)) {
        return std::nullopt;
    }
    url.username = url_part(u.get(), CURLUPART_USER).value_or("");
    url.password = url_part(u.get(), CURLUPART_PASSWORD).value_or("");
    if (auto port = url_part(u.get(), CURLUPART_PORT)) {
        unsigned long n = std::stoul(*port);
        if (n > 65535) return std::nullopt;
        if (default_port(url.scheme) != static_cast<std::uint16_t>(n)) url.port = static_cast<std::uint16_t>(n);
    }
    url.path = url_part(u.get(), CURLUPART_PATH).value_or("");
    if (url.path.empty() && is_special(url.scheme)) url.path = "/";
    url.query = url_part(u.get(), CURLUPART_QUERY);
    url.fragment = url_part(u.get(), CURLUPART_FRAGMENT);

    url.serialized = url.scheme + "://";
    // User info appears only when either part is set; a password alone gives ":pw@".
    if (!url.username.empty() || !url.password.empty()) {
        url.serialized += url.username;
        if (!url.password.empty()) url.serialized += ":" + url.password;
        url.serialized += "@";
    }
    url.serialized += url.host.value_or("");
    if (url.port) url.serialized += ":" + std::to_string(*url.port);
    url.serialized += url.path;
    if (url.query) url.serialized += "?" + *url.query;
    if (url.fragment) url.serialized += "#" + *url.fragment;
    return url;
}

}  // namespace pelso
