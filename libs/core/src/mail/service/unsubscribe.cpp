/*
 * Carries out a message's List-Unsubscribe action. A web link is checked and returned for the
 * caller to open, and a mailto link is parsed into an action; neither touches the network. A
 * one-click link is checked, its host is resolved on another thread under a time limit, and only
 * its public addresses are kept. The HTTPS form POST is then sent on the blocking pool with those
 * addresses given to the HTTP client as its pin.
 */
#include "pelso/mail/unsubscribe.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/http.hpp"

#include "pelso/async/detached.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace pelso::mail {

namespace {

// The system resolver's answers in order. getaddrinfo cannot be interrupted, so it runs where a hang
// cannot hold up the caller past the time limit.
std::vector<IpAddress> system_resolve(const std::string& host, const std::string& port) {
    // AF_UNSPEC asks for both IPv4 and IPv6 answers; SOCK_STREAM keeps one entry per address
    // instead of one per socket type.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
    // A failed lookup becomes an io Error whose detail is the resolver's own text.
    if (rc != 0) throw Error("could not resolve unsubscribe host", {::gai_strerror(rc)}, ErrorKind::io);
    // Entries of other families are skipped, so the result can be empty; resolve_public_addresses
    // then reports that as a private address.
    std::vector<IpAddress> out;
    for (addrinfo* a = result; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
            // ntohl hands IpAddress::v4 the address in host byte order.
            out.push_back(IpAddress::v4(ntohl(in->sin_addr.s_addr)));
        } else if (a->ai_family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
            IpAddress ip;
            ip.v6 = true;
            // The 16 address bytes are copied as they stand; the IPv6 scope id is not kept.
            std::memcpy(ip.bytes.data(), in6->sin6_addr.s6_addr, 16);
            out.push_back(ip);
        }
    }
    ::freeaddrinfo(result);
    return out;
}

// A URL with no explicit port uses 443, the HTTPS port, since only https URLs reach here.
std::uint16_t port_of(const Url& url) { return url.port.value_or(443); }

// The host as a resolver and a pin name it: IPv6 literals without their brackets.
std::string bare_host(const Url& url) {
    std::string host = url.host.value_or("");
    // When the first character is '[', the first and last characters are both dropped: "[::1]"
    // becomes "::1".
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

asio::awaitable<std::vector<IpAddress>> resolve_public_addresses(std::string host, std::uint16_t port,
                                                                 UnsubscribeNetworkOptions options) {
    // Named first: g++ 12 destroys a capturing lambda built inside a co_await expression twice.
    auto lookup = [host, port = std::to_string(port)] { return system_resolve(host, port); };
    // The result comes back empty when kUnsubscribeDnsTimeout passes before the lookup ends; the
    // next line turns that into a timeout.
    auto answers = co_await async::run_detached_within(std::move(lookup), kUnsubscribeDnsTimeout);
    if (!answers) throw Error("unsubscribe DNS lookup timed out", ErrorKind::timeout);
    std::vector<IpAddress> kept;
    for (const IpAddress& ip : *answers) {
        // Non-public answers are dropped rather than failing the lookup, so a host with one public
        // and one private answer goes on with the public one. Each address is kept once, in
        // resolver order.
        if (options.is_public(ip) && std::find(kept.begin(), kept.end(), ip) == kept.end()) kept.push_back(ip);
    }
    // Fails when no public address remains, including when the resolver returned none at all.
    if (kept.empty()) throw Error("unsubscribe URL resolves to a private address", ErrorKind::invalid_input);
    co_return kept;
}

void post_pinned_one_click(const Url& url, const std::vector<IpAddress>& addresses,
                           const UnsubscribeNetworkOptions& options) {
    http::ClientOptions client_options;
    // The connect, read and total limits all share one value.
    client_options.connect_timeout = kUnsubscribeRequestTimeout;
    client_options.total_timeout = kUnsubscribeRequestTimeout;
    client_options.read_timeout = kUnsubscribeRequestTimeout;
    client_options.allowed_schemes = "https";
    client_options.extra_trusted_roots_pem = options.extra_trusted_roots_pem;
    client_options.no_proxy = true;
    client_options.discard_body = true;
    // The pin reads "host:port:addr,addr" with IPv6 addresses in brackets; a host on 443 with one
    // IPv4 and one IPv6 answer gives "host:443:a.b.c.d,[v6]".
    std::string pin = bare_host(url) + ":" + std::to_string(port_of(url)) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) pin += ",";
        pin += addresses[i].v6 ? "[" + to_string(addresses[i]) + "]" : to_string(addresses[i]);
    }
    client_options.pinned_addresses = {pin};

    http::Response response;
    try {
        http::Client client(client_options);
        response = client.post_form(url.serialized, {{"List-Unsubscribe", "One-Click"}});
    } catch (const Error& e) {
        // Any Error from the client is rewrapped as io, keeping its chain.
        throw Error("one-click unsubscribe request failed", e.chain(), ErrorKind::io);
    }
    // Only a 2xx status counts; a redirect such as 302 fails here as refused.
    if (response.status < 200 || response.status > 299)
        throw Error("unsubscribe service returned " + http::status_text(response.status), ErrorKind::refused);
}

asio::awaitable<void> post_one_click_unsubscribe(Url url, UnsubscribeNetworkOptions options) {
    // is_safe_one_click_url, with the seam's decision on IP literals.
    bool safe = url.scheme == "https" && url.username.empty() && url.password.empty() && url.host &&
                (url.ip ? options.is_public(*url.ip) : mime::is_safe_web_url(url));
    if (!safe) throw Error("one-click unsubscribe requires a safe HTTPS URL", ErrorKind::invalid_input);
    // Even an IP literal goes through the resolver; its answer is the literal itself, which is
    // checked again against is_public.
    std::vector<IpAddress> addresses = co_await resolve_public_addresses(bare_host(url), port_of(url), options);
    // The by-reference captures hold because url, addresses and options live in the coroutine
    // frame until run_blocking returns.
    auto run_post_pinned_one_click = [&] { post_pinned_one_click(url, addresses, options); };
    co_await async::run_blocking(run_post_pinned_one_click);
}

asio::awaitable<UnsubscribeOutcome> unsubscribe(std::optional<std::string> kind, std::optional<std::string> url_text,
                                                UnsubscribeNetworkOptions options) {
    // A missing kind means the message has no action. A kind without a URL means the stored action
    // cannot be used.
    if (!kind) throw Error("This message does not provide an unsubscribe action", ErrorKind::not_found);
    if (!url_text) throw Error("This message has an invalid unsubscribe action", ErrorKind::invalid_input);
    std::optional<Url> url = parse_absolute_url(*url_text);
    if (!url) throw Error("invalid unsubscribe URL", {"the URL could not be parsed"}, ErrorKind::invalid_input);

    UnsubscribeOutcome outcome;
    if (*kind == "web") {
        if (!mime::is_safe_web_url(*url))
            throw Error("unsubscribe page uses an unsafe URL", ErrorKind::invalid_input);
        outcome.kind = UnsubscribeOutcome::Kind::Web;
        outcome.url = url->serialized;
    } else if (*kind == "mailto") {
        outcome.kind = UnsubscribeOutcome::Kind::Mailto;
        outcome.mailto = mime::parse_mailto_action(*url);
    } else if (*kind == "one_click") {
        // The outcome is marked OneClick only after the POST returns a 2xx; any failure leaves as
        // an Error.
        co_await post_one_click_unsubscribe(std::move(*url), std::move(options));
        outcome.kind = UnsubscribeOutcome::Kind::OneClick;
    } else {
        throw Error("unsupported unsubscribe action", ErrorKind::invalid_input);
    }
    co_return outcome;
}

// The kind and URL stored on the row decide the action, with the service's own network options.
asio::awaitable<UnsubscribeOutcome> MailService::unsubscribe(MailSummary message) const {
    co_return co_await mail::unsubscribe(std::move(message.unsubscribe_kind), std::move(message.unsubscribe_url),
                                         unsubscribe_options_);
}

}  // namespace pelso::mail
