#include "pelso/mail/mime/complete_message.hpp"

#include "mail/mime/text_util.hpp"
#include "pelso/async/runtime.hpp"
#include "pelso/mail/mime/addresses.hpp"
#include "pelso/mail/mime/attachment_extraction.hpp"
#include "pelso/mail/mime/body_selection.hpp"
#include "pelso/mail/mime/catalogue.hpp"
#include "pelso/mail/mime/html_resources.hpp"
#include "pelso/mail/mime/html_text.hpp"
#include "pelso/mail/mime/mailto.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/mail/mime/snippet.hpp"
#include "pelso/support/unicode.hpp"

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
    if (urls.empty()) co_return std::nullopt;

    std::vector<std::string> post = header_values(message, "List-Unsubscribe-Post");
    if (values.size() == 1 && post.size() == 1 && text::trim(post[0]) == "List-Unsubscribe=One-Click") {
        const Url* candidate = nullptr;
        for (const auto& u : urls)
            if (is_safe_one_click_url(u)) {
                candidate = &u;
                break;
            }
        if (candidate && authenticator) {
            auto verified = co_await mail::verify_within(std::move(*authenticator), message.raw, kUnsubscribeDkimTimeout);
            std::string from = parse_first_address(decoded_header(message, "From")).address;
            std::string domain = from.substr(from.rfind('@') == std::string::npos ? from.size() : from.rfind('@') + 1);
            if (verified && *verified && dkim_covers_unsubscribe_headers(**verified, domain))
                co_return UnsubscribeAction{"one_click", candidate->serialized};
        }
    }

    for (const auto& u : urls) {
        if (u.scheme == "mailto") {
            try {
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

asio::awaitable<MailSummary> parse_message(Account account, std::string mailbox, std::uint32_t uid,
                                           std::vector<std::string> lines, std::string raw,
                                           std::optional<mail::DkimVerifier> authenticator) {
    // Everything but the DKIM check is CPU work on the message: done on the blocking pool.
    struct Parsed {
        ParsedMessage message;
        MailSummary row;
    };
    Parsed parsed = co_await async::run_blocking([&]() -> Parsed {
        Parsed p;
        p.message = parse_complete_message(raw);
        const ParsedMessage& message = p.message;
        Timestamp received_at = message_received_at(message, lines);
        FirstAddress from = parse_first_address(decoded_header(message, "From"));
        MailSummary& row = p.row;
        row = common_row(message, account.id, mailbox, uid, lines);
        row.received_at = received_at;
        SelectedBodies bodies = select_bodies(message);
        row.attachments = extract_attachments_from_raw(message, raw, row.id, bodies.html);
        if (bodies.html) bodies.html = resolve_inline_images_from_raw(std::move(*bodies.html), message, raw);
        if (trim_unicode_whitespace(bodies.text).empty() && bodies.html) bodies.text = html_to_text(*bodies.html);
        row.snippet = clean_snippet(bodies.text);
        row.thread_id = row.id;
        row.from_name = from.name;
        row.from_address = from.address;
        row.body_text = std::move(bodies.text);
        row.body_html = std::move(bodies.html);
        row.content_state = "complete";
        row.has_attachments = !row.attachments.empty();
        return p;
    });
    if (auto action = co_await extract_unsubscribe(parsed.message, std::move(authenticator))) {
        parsed.row.unsubscribe_kind = action->kind;
        parsed.row.unsubscribe_url = action->url;
    }
    co_return std::move(parsed.row);
}

}  // namespace pelso::mime
