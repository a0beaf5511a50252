#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelso {

// An IP address read from a URL host or a resolver answer. IPv4 addresses keep their four bytes in
// `bytes[12..15]` with `v6` false.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4(std::uint32_t host_order);
    std::uint32_t v4_value() const;  // the IPv4 address, host order; for v6 its last 32 bits
    bool operator==(const IpAddress&) const = default;
};

// "1.2.3.4", or the WHATWG form of an IPv6 address without brackets ("::ffff:7f00:1").
std::string to_string(const IpAddress& address);

enum class UrlHostKind { None, Domain, Ipv4, Ipv6, Opaque };

// An absolute URL as the URL parser normalised it, following the WHATWG URL rules for the parts this
// system acts on: for http, https, ws, wss and ftp the host is percent-decoded, mapped through IDNA
// (UTS #46, non-transitional) to lower-case ASCII, and a host that ends in a number is read as an IPv4
// address in any of the numeric forms browsers accept (2130706433, 0x7f.1, 0177.0.0.1, 127.1); IPv6
// literals are checked and written in their canonical form. A URL without "//" after its scheme
// (mailto:, javascript:) has no host and an opaque path.
struct Url {
    std::string scheme;  // lower case
    UrlHostKind host_kind = UrlHostKind::None;
    // The serialised host (IPv6 in brackets); absent for URLs without an authority.
    std::optional<std::string> host;
    std::optional<IpAddress> ip;  // for Ipv4 and Ipv6 hosts
    std::string username;
    std::string password;
    std::optional<std::uint16_t> port;  // absent when none was given or it is the scheme's default
    std::string path;                    // opaque for URLs without an authority
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string serialized;
};

// Parses an absolute URL with the rules above. Schemes with an authority (http, https, ws, wss, ftp)
// must name a host. Nothing for anything else, and for control characters anywhere in the text.
std::optional<Url> parse_absolute_url(std::string_view text);

// The WHATWG host parser of the special schemes over an already split host text (percent-encoded or
// not; IPv6 in brackets). Nothing when the host is not valid.
struct ParsedHost {
    UrlHostKind kind = UrlHostKind::Domain;
    std::string serialized;
    std::optional<IpAddress> ip;
};
std::optional<ParsedHost> parse_special_host(std::string_view host);

// The WHATWG IPv4 parser: one to four dot-separated numbers, each decimal, octal (leading 0) or
// hexadecimal (0x); the last fills the remaining bytes. Nothing when it is not such an address.
std::optional<std::uint32_t> parse_whatwg_ipv4(std::string_view host);

// Eight 16-bit groups with "::" and a trailing dotted IPv4 part, as WHATWG reads them (no zone).
std::optional<IpAddress> parse_whatwg_ipv6(std::string_view text);

}  // namespace pelso
