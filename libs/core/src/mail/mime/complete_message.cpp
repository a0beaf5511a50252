/*
 * Chooses how a received message can be unsubscribed from, using its List-Unsubscribe and
 * List-Unsubscribe-Post headers. A one-click action is offered only after a DKIM check, run under
 * a time limit, shows that a passing signature aligned with the From domain covers both headers.
 * Otherwise the first acceptable mailto or safe web URL is returned, in header order, and no
 * action is returned when none qualifies.
 */
#include "pelso/mail/mime/complete_message.hpp"

#include "pelso/support/text.hpp"
#include "pelso/async/runtime.hpp"
#include "pelso/mail/mime/addresses.hpp"
#include "pelso/mail/mime/attachment_extraction.hpp"
#include "pelso/mail/mime/body_selection.hpp"
#include "pelso/mail/mime/html_resources.hpp"
#include "pelso/mail/mime/html_text.hpp"
#include "pelso/mail/mime/mailto.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/mail/mime/snippet.hpp"
#include "pelso/support/text.hpp"

namespace pelso::mime {

namespace {

bool contains_header(const std::vector<std::string>& names, std::string_view wanted) {
    for (const auto& n : names)
        if (text::iequals(n, wanted)) return true;
    return false;
}

}  // namespace

bool dkim_covers_unsubscribe_headers(const std::vector<mail::DkimSignatureResult>& signatures,
                                     std::string_view from_domain) {
    std::string sender = text::ascii_lowercase(from_domain);
    auto aligned = [&](const std::string& d) {
        // Alignment means the lower-cased From domain equals the signing domain or is a subdomain
        // of it: "news.example.com" aligns with "example.com", but "badexample.com" does not,
        // because of the required dot.
        return !d.empty() && (sender == d || (sender.size() > d.size() && sender.ends_with("." + d)));
    };
    for (const auto& s : signatures)
        if (s.pass && aligned(s.domain) && s.signed_headers && contains_header(*s.signed_headers, "List-Unsubscribe") &&
            contains_header(*s.signed_headers, "List-Unsubscribe-Post"))
            return true;
    return false;
}

asio::awaitable<std::optional<UnsubscribeAction>> extract_unsubscribe(const ParsedMessage& message,
                                                                      std::optional<mail::DkimVerifier> authenticator) {
    std::vector<std::string> values = header_values(message, "List-Unsubscribe");
    std::vector<Url> urls;
    for (const auto& v : values)
        for (auto& u : parse_list_urls(v)) urls.push_back(std::move(u));
    // Without any parseable URL no action is possible, so the DKIM check is never run.
    if (urls.empty()) co_return std::nullopt;

    std::vector<std::string> post = header_values(message, "List-Unsubscribe-Post");
    // One-click needs exactly one List-Unsubscribe header and exactly one Post header whose
    // trimmed value is exactly "List-Unsubscribe=One-Click".
    if (values.size() == 1 && post.size() == 1 && text::trim(post[0]) == "List-Unsubscribe=One-Click") {
        const Url* candidate = nullptr;
        for (const auto& u : urls)
            if (is_safe_one_click_url(u)) {
                candidate = &u;
                break;
            }
        if (candidate && authenticator) {
            std::string from = parse_first_address(decoded_header(message, "From")).address;
            // The domain is everything after the last '@' of the From address, or empty when there
            // is none.
            std::string domain = from.substr(from.rfind('@') == std::string::npos ? from.size() : from.rfind('@') + 1);
            auto verified =
                co_await mail::verify_within(std::move(*authenticator), message.raw, domain, kUnsubscribeDkimTimeout);
            // Both layers of the verification result must hold a value; any other outcome falls
            // through to the ordinary mailto or web choice.
            if (verified && *verified && dkim_covers_unsubscribe_headers(**verified, domain))
                co_return UnsubscribeAction{"one_click", candidate->serialized};
        }
    }

    for (const auto& u : urls) {
        if (u.scheme == "mailto") {
            try {
                // A mailto that parse_mailto_action refuses is skipped, and the next URL is tried.
                parse_mailto_action(u);
                co_return UnsubscribeAction{"mailto", u.serialized};
            } catch (const Error&) {
                continue;
            }
        }
        if ((u.scheme == "https" || u.scheme == "http") && is_safe_web_url(u))
            co_return UnsubscribeAction{"web", u.serialized};
    }
    co_return std::nullopt;
}

}  // namespace pelso::mime
