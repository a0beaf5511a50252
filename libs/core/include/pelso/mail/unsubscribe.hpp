#pragma once

// Acting on the unsubscribe method stored with a message. A web page or an e-mail is checked and handed
// back to the caller; a one-click request (RFC 8058) is posted here, only to public addresses of the
// URL's host: the host is resolved once, private answers are dropped, and the connection is pinned to
// what is left, with no proxy and no redirect, while TLS still checks the host name.

#include "pelso/mail/mime/mailto.hpp"
#include "pelso/support/url.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelso::mail {

inline constexpr std::chrono::seconds kUnsubscribeDnsTimeout{15};
inline constexpr std::chrono::seconds kUnsubscribeRequestTimeout{15};

struct UnsubscribeOutcome {
    enum class Kind { OneClick, Web, Mailto };
    Kind kind = Kind::OneClick;
    std::string url;             // Web: the URL in its normalised form
    mime::MailtoAction mailto;   // Mailto: the e-mail to send
};

// Test seam for reaching a local HTTPS server: which addresses count as public, and extra trusted roots.
// The programs never set it: they use is_public_address and the built-in roots.
struct UnsubscribeNetworkOptions {
    UnsubscribeNetworkOptions() = default;
    std::function<bool(const IpAddress&)> is_public = mime::is_public_address;
    std::optional<std::string> extra_trusted_roots_pem;
};

// The resolver's answers for host and port that pass `is_public`, in answer order. Fails with
// "unsubscribe DNS lookup timed out", "could not resolve unsubscribe host" or "unsubscribe URL resolves
// to a private address".
asio::awaitable<std::vector<IpAddress>> resolve_public_addresses(std::string host, std::uint16_t port,
                                                                 UnsubscribeNetworkOptions options);

// The one-click POST to `url` over a connection pinned to `addresses` (blocking; run it on the blocking
// pool). Returns on a 2xx answer; fails with "one-click unsubscribe request failed" or "unsubscribe
// service returned {status}".
void post_pinned_one_click(const Url& url, const std::vector<IpAddress>& addresses,
                           const UnsubscribeNetworkOptions& options);

// The whole one-click branch: URL check, resolution, filter, pinned POST.
asio::awaitable<void> post_one_click_unsubscribe(Url url, UnsubscribeNetworkOptions options);

// The caller's side of a stored method: `kind` and `url` as the message row holds them.
asio::awaitable<UnsubscribeOutcome> unsubscribe(std::optional<std::string> kind, std::optional<std::string> url,
                                                UnsubscribeNetworkOptions options);

}  // namespace pelso::mail
