#pragma once

// The guards between a stranger's List-Unsubscribe header and any action taken on it: a mailto: URL
// becomes one plain e-mail to one recipient, and a web or one-click URL must be a plain http(s) URL of a
// public host. Pure functions over URLs parsed by parse_absolute_url.

#include "pelso/support/url.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace pelso::mime {

inline constexpr std::size_t kMaxMailtoRecipientBytes = 320;
inline constexpr std::size_t kMaxMailtoSubjectBytes = 998;
inline constexpr std::size_t kMaxMailtoBodyBytes = 65'536;

// An unsubscribe e-mail for the caller to send.
struct MailtoAction {
    std::string recipient;
    std::string subject;
    std::string body;
    bool operator==(const MailtoAction&) const = default;
};

// "%" with two hex digits gives one byte, every other byte (a "+" too) stands for itself; fails with
// "invalid UTF-8 in unsubscribe email request" when the bytes are not UTF-8.
std::string decode_mailto_component(std::string_view component);

// One recipient, a subject and a body from a mailto: URL without host or password. Fails with
// "ambiguous unsubscribe email recipient" or "invalid unsubscribe email address".
MailtoAction parse_mailto_action(const Url& url);

// A plain http or https URL without user name or password whose host is no localhost name and, when
// an IP address, a public one.
bool is_safe_web_url(const Url& url);
// is_safe_web_url and https.
bool is_safe_one_click_url(const Url& url);

// False for the loopback, private, link-local, shared, documentation, benchmarking, multicast and
// reserved ranges; IPv4-mapped and IPv4-compatible IPv6 addresses are judged as their IPv4 address.
bool is_public_address(const IpAddress& address);

}  // namespace pelso::mime
