/*
 * Turns an email into two things: the text the model reads (email_text), and lowercased evidence
 * (ClassificationEvidence) that apply_override_rules checks against fixed phrase and word tables.
 * The rules run in a fixed order and the first that fires decides the category. The model's
 * category survives only when no rule fires, and even then a Gmail category line may replace it.
 * Table entries are lowercase, so they match the lowercased evidence, not the raw input.
 */
#include "pelso/classification/input.hpp"

#include "classification/unicode_facts.hpp"

#include "pelso/support/text.hpp"
#include "pelso/support/text.hpp"

#include <algorithm>
#include <array>

namespace pelso::classification {

namespace {

using Table = std::vector<std::string_view>;

// Matched by is_automated as substrings of the sender's lowercased local part.
const Table kNoReplyFragments{"noreply", "no-reply", "do-not-reply", "donotreply", "mailer-daemon"};
const Table kTransactionPhrases{"password reset", "reset password", "verification code", "confirmation code",
                                "payment receipt", "payment failed", "payment failure", "payment declined",
                                "order confirmation", "booking confirmation", "reservation confirmation",
                                "viga maksmisel", "makse ebaõnnestus", "makse on vastu võetud", "tellimuse kinnit",
                                "tellimus on saadetud", "bestellbestätigung", "bestellung wurde versandt",
                                "zahlung fehlgeschlagen"};
const Table kInvoicePhrases{"your invoice", "invoice attached", "your receipt"};
const Table kShippingPhrases{"dispatched", "has shipped", "shipment", "delivery confirmation", "delivery status"};
const Table kMarketingPhrases{"newsletter:",  "marketing campaign",       "exclusive offer", "prize draw",
                              "want to get more clients", "earn 2% interest", "live webinar"};
const Table kIncomeGrowthFirst{"kasvata"};
const Table kIncomeGrowthSecond{"sissetulek"};
const Table kSalesOutreach{"account executive"};
const Table kMeetingPhrases{"book a meeting", "schedule a quick call", "would you be open to a meeting",
                            "would you be open to a short conversation"};
const Table kAccountNoticePhrases{"a decision has been made",  "application has been successfully submitted",
                                  "security alert",            "new sign-in",
                                  "new login",                 "approve sign-in",
                                  "did you just log in",       "account recovery",
                                  "confirm your google account settings", "review your google account settings"};
const Table kWelcomePhrases{"welcome", "tere tulemast", "konto", "account update"};
// Matched by is_person_name as whole alphabetic pieces of the display name.
const Table kOrganisationWords{"ag",   "as",     "association", "bank",   "bv",    "company", "corp",
                               "corporation", "foundation", "gmbh", "group", "inc", "limited", "llc",
                               "ltd",  "marketing", "newsletter", "ou", "oü",  "oy",      "plc",
                               "sa",   "shop",   "store",       "support", "team"};
// Matched by has_role_mailbox as whole ASCII letter-or-digit pieces of the local part.
const Table kRoleWords{"help",     "info",       "news",         "team",          "admin",    "hello",
                       "sales",    "events",     "notify",       "orders",        "billing",  "contact",
                       "service",  "support",    "updates",      "customer",      "helpdesk", "security",
                       "marketing", "newsletter", "supportdesk", "customercare", "notifications", "customerservice"};
// Domain labels too common to identify an organisation, skipped by is_organisation.
const Table kGenericDomainLabels{"mail",    "news",      "info",   "test", "email", "notify",
                                 "updates", "noreply",   "example", "localhost", "notifications"};

// Compared against whole signal lines after from_input has trimmed and lowercased them.
const Table kListHeaderLines{"mailing-list unsubscribe header present", "mailing-list identifier header present",
                             "bulk-mail precedence header", "mailing-list precedence header"};
const Table kAutomatedLines{"automatically generated message header", "automatically replied message header"};

struct GmailLine {
    std::string_view line;
    std::optional<std::string_view> category;  // none: keep the model's category
};
// Checked in this order, so when a message carries several Gmail lines the earliest entry here
// wins; the personal line keeps the model's category.
const std::array<GmailLine, 5> kGmailLines{{{"gmail category: personal", std::nullopt},
                                            {"gmail category: promotions", "newsletters"},
                                            {"gmail category: social", "notifications"},
                                            {"gmail category: updates", "notifications"},
                                            {"gmail category: forums", "newsletters"}}};

const Table& table(PhraseTable t) {
    switch (t) {
        case PhraseTable::transaction: return kTransactionPhrases;
        case PhraseTable::invoice: return kInvoicePhrases;
        case PhraseTable::shipping: return kShippingPhrases;
        case PhraseTable::marketing: return kMarketingPhrases;
        case PhraseTable::income_growth_first: return kIncomeGrowthFirst;
        case PhraseTable::income_growth_second: return kIncomeGrowthSecond;
        case PhraseTable::sales_outreach: return kSalesOutreach;
        case PhraseTable::meeting: return kMeetingPhrases;
        case PhraseTable::account_notice: return kAccountNoticePhrases;
        case PhraseTable::welcome: return kWelcomePhrases;
    }
    // Reached only for a value outside the enumerators.
    return kTransactionPhrases;
}

// Whole-string equality, not substring search.
bool contains(const Table& t, std::string_view s) { return std::find(t.begin(), t.end(), s) != t.end(); }

bool any_line_in(const std::vector<std::string>& lines, const Table& t) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return contains(t, l); });
}

// Pieces between characters that are not ASCII letters or digits; no empty pieces.
std::vector<std::string> ascii_alnum_pieces(std::string_view s) {
    std::vector<std::string> out;
    std::string current;
    for (char c : s) {
        if (text::is_ascii_alnum(c)) {
            current += c;
        } else if (!current.empty()) {
            out.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// For example "acme-shop.ee" gives "acmeshopee".
std::string ascii_alnum_only(std::string_view s) {
    std::string out;
    for (char c : s)
        if (text::is_ascii_alnum(c)) out += c;
    return out;
}

// The first `n` characters; ill-formed bytes count as one character each.
std::string_view first_characters(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < n && pos < s.size(); ++count)
        if (!text::next_code_point(s, pos)) ++pos;
    return s.substr(0, pos);
}

// Splits at the last "@": (before, after); nullopt without one.
std::optional<std::pair<std::string_view, std::string_view>> split_address(std::string_view address) {
    auto at = address.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    return std::make_pair(address.substr(0, at), address.substr(at + 1));
}

bool link_word(std::string_view word) {
    constexpr std::string_view strip = "(),.[]";
    auto b = word.find_first_not_of(strip);
    if (b == std::string_view::npos) return false;
    auto e = word.find_last_not_of(strip);
    std::string_view core = word.substr(b, e - b + 1);
    return core.find("://") != std::string_view::npos || core.starts_with("www.") || core.starts_with("mailto:");
}

// Pieces of at least two characters between characters that are not alphabetic.
std::vector<std::string> alphabetic_name_pieces(std::string_view name) {
    std::vector<std::string> out;
    std::string current;
    std::size_t chars = 0;
    // Pieces of one character are dropped: "Jean-Luc O" gives {"Jean", "Luc"}.
    auto flush = [&] {
        if (chars >= 2) out.push_back(current);
        current.clear();
        chars = 0;
    };
    std::size_t pos = 0;
    while (pos < name.size()) {
        std::size_t start = pos;
        auto c = text::next_code_point(name, pos);
        // An ill-formed byte ends the current piece like a non-alphabetic character and is
        // skipped.
        if (!c) {
            ++pos;
            flush();
            continue;
        }
        if (unicode::is_alphabetic(*c)) {
            current.append(name.substr(start, pos - start));
            // chars counts code points, not bytes, so a two-byte letter such as "õ" counts once
            // toward the minimum of two.
            ++chars;
        } else {
            flush();
        }
    }
    flush();
    return out;
}

bool is_person_name(std::string_view display_name) {
    // A name with a dot, such as one with initials, is never taken for a person. Pieces are
    // compared to the lowercase table as they are: "mari tamm" passes, "acme gmbh" fails on
    // "gmbh", and "mari" alone fails with one piece.
    if (display_name.find('.') != std::string_view::npos) return false;
    auto pieces = alphabetic_name_pieces(display_name);
    if (pieces.size() < 2) return false;
    return std::none_of(pieces.begin(), pieces.end(), [](const std::string& p) { return contains(kOrganisationWords, p); });
}

}  // namespace

EmailClassificationInput EmailClassificationInput::make(std::optional<std::string_view> from_name,
                                                        std::string_view from_address, std::string_view subject,
                                                        std::string_view body, std::string_view classification_signals) {
    EmailClassificationInput input;
    if (from_name) input.from_name = std::string(*from_name);
    input.from_address = std::string(from_address);
    input.subject = std::string(subject);
    // The body is cut to kInputBodyCharacters here, so email_text and from_input both see only
    // that prefix.
    input.body = std::string(first_characters(body, kInputBodyCharacters));
    input.classification_signals = std::string(classification_signals);
    return input;
}

std::string email_text(const EmailClassificationInput& input) {
    std::string compact;
    // Link-like words are dropped, and every whitespace run becomes a single space.
    for (auto word : text::split_whitespace(input.body)) {
        if (link_word(word)) continue;
        if (!compact.empty()) compact += ' ';
        compact += word;
    }
    // Searched in the compacted body, so an unsubscribe word inside a dropped link does not count.
    const bool unsubscribe = text::ascii_lowercase(compact).find("unsubscribe") != std::string::npos;

    // The signals are trimmed as a whole, so inner line breaks stay.
    std::string signals(text::trim(input.classification_signals));
    if (unsubscribe) {
        if (!signals.empty()) signals += '\n';
        signals += "Unsubscribe footer present in message content";
    }

    std::string name = input.from_name ? std::string(text::trim(*input.from_name)) : std::string();
    if (name.empty()) name = "(not provided)";
    std::string mailbox = "(not provided)", domain = "(not provided)";
    if (auto parts = split_address(input.from_address)) {
        mailbox = std::string(parts->first);
        domain = std::string(parts->second);
    }
    const std::string lowered_mailbox = text::ascii_lowercase(mailbox);
    std::string role;
    // Only the first match counts, so "marketingnews" gets the marketing role; matching is by
    // substring, so "newsroom" also gets the newsletter role.
    if (lowered_mailbox.find("marketing") != std::string::npos)
        role = "Sender mailbox role: marketing department\n";
    else if (lowered_mailbox.find("newsletter") != std::string::npos || lowered_mailbox.find("news") != std::string::npos)
        role = "Sender mailbox role: newsletter or publications team\n";
    else if (lowered_mailbox.find("noreply") != std::string::npos || lowered_mailbox.find("no-reply") != std::string::npos)
        role = "Sender mailbox role: automated no-reply service\n";

    // The model reads the subject, then the body cut to kModelBodyCharacters, then one metadata
    // line, with structural signals last.
    std::string text = "Subject: ";
    text += text::trim(input.subject);
    text += "\n\nBody: ";
    text += first_characters(compact, kModelBodyCharacters);
    text += "\n\nMetadata: Sender display name: " + name + ". Sender mailbox: " + mailbox +
            ". Sender domain: " + domain + ". " + role;
    if (!signals.empty()) text += "Structural email signals: " + signals;
    return text;
}

std::string normalise_message_text(std::string_view text) {
    std::string joined;
    for (auto word : text::split_whitespace(text)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    // For example "Password\n  Reset" becomes "password reset", so multi-word phrases match across
    // line breaks.
    return text::unicode_lowercase(joined);
}

ClassificationEvidence ClassificationEvidence::from_input(const EmailClassificationInput& input) {
    ClassificationEvidence e;
    e.subject = normalise_message_text(input.subject);
    e.body = normalise_message_text(input.body);
    // The display name is lowercased but neither trimmed nor collapsed.
    if (input.from_name) e.display_name = text::unicode_lowercase(*input.from_name);
    if (auto parts = split_address(input.from_address)) {
        e.local_part = text::unicode_lowercase(parts->first);
        e.domain = text::unicode_lowercase(parts->second);
    }
    std::string_view signals = input.classification_signals;
    // Splits the signals into lines, accepting CRLF endings, trimming each line and dropping blank
    // ones.
    while (!signals.empty()) {
        auto nl = signals.find('\n');
        std::string_view line = signals.substr(0, nl);
        signals = nl == std::string_view::npos ? std::string_view() : signals.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim(line);
        if (!line.empty()) e.signal_lines.push_back(text::unicode_lowercase(line));
    }
    e.known_correspondent = input.known_correspondent;
    return e;
}

bool message_contains_any(const ClassificationEvidence& evidence, PhraseTable t) {
    for (auto phrase : table(t)) {
        // Substring search, so "konto" also matches "kontoga".
        if (evidence.subject.find(phrase) != std::string::npos || evidence.body.find(phrase) != std::string::npos)
            return true;
    }
    return false;
}

bool is_automated(const ClassificationEvidence& evidence) {
    if (any_line_in(evidence.signal_lines, kAutomatedLines)) return true;
    // Substring search, so a local part such as "shop-noreply" counts.
    return std::any_of(kNoReplyFragments.begin(), kNoReplyFragments.end(), [&](std::string_view fragment) {
        return evidence.local_part.find(fragment) != std::string::npos;
    });
}

bool has_role_mailbox(std::string_view local_part) {
    // Whole pieces only: "support-team" matches, "supporter" does not.
    for (const auto& piece : ascii_alnum_pieces(local_part))
        if (contains(kRoleWords, piece)) return true;
    return false;
}

bool is_organisation(const ClassificationEvidence& evidence) {
    std::vector<std::string> words;
    for (auto& piece : ascii_alnum_pieces(evidence.display_name))
        if (piece.size() >= 3) words.push_back(std::move(piece));
    // Needs exactly one word of three or more characters unless the name has a dot: "acme"
    // qualifies, "acme shop" does not, "acme.ee store" does.
    if (words.size() != 1 && evidence.display_name.find('.') == std::string::npos) return false;
    const std::string compact_name = ascii_alnum_only(evidence.display_name);
    std::string_view domain = evidence.domain;
    // Walks the domain labels from left to right. With name "acme" and domain "mail.acme.ee",
    // "mail" is generic and skipped, "acme" matches a word and the result is true, and "ee" is
    // under four characters and never counts.
    while (true) {
        auto dot = domain.find('.');
        std::string label = ascii_alnum_only(domain.substr(0, dot));
        if (label.size() >= 4 && !contains(kGenericDomainLabels, label)) {
            if (std::find(words.begin(), words.end(), label) != words.end()) return true;
            // A label found inside the name with separators removed also matches: name "acme.shop"
            // and domain "acmeshop.com" give true through "acmeshop".
            if (compact_name.find(label) != std::string::npos) return true;
        }
        if (dot == std::string_view::npos) break;
        domain.remove_prefix(dot + 1);
    }
    return false;
}

std::string apply_override_rules(std::string_view model_category, const ClassificationEvidence& e) {
    // Rules are checked in order and the first that fires decides, so moving one changes the
    // result for messages that match several.
    const bool list_headers = any_line_in(e.signal_lines, kListHeaderLines);
    const bool automated = is_automated(e);
    const bool role_mailbox = has_role_mailbox(e.local_part);
    auto has = [&](PhraseTable t) { return message_contains_any(e, t); };

    // A known correspondent with a person-like name wins only with no sign of a role mailbox,
    // automation or mailing-list headers; with those headers the message goes to newsletters
    // instead.
    if (e.known_correspondent && is_person_name(e.display_name) && !role_mailbox && !automated && !list_headers)
        return "people";
    if (list_headers) return "newsletters";
    if (has(PhraseTable::transaction) || has(PhraseTable::invoice)) return "transactions";
    const bool organisation = is_organisation(e);
    // Shipping words alone are not enough; the sender must also look automated, organisational or
    // role-based.
    if ((automated || organisation || role_mailbox) && has(PhraseTable::shipping)) return "transactions";
    if (has(PhraseTable::marketing)) return "newsletters";
    // Both income-growth words must appear, each anywhere in the subject or body.
    if (has(PhraseTable::income_growth_first) && has(PhraseTable::income_growth_second)) return "newsletters";
    if (has(PhraseTable::sales_outreach) && has(PhraseTable::meeting)) return "newsletters";
    if (has(PhraseTable::account_notice)) return "notifications";
    if ((automated || organisation) && has(PhraseTable::welcome)) return "notifications";
    // A "people" guess that no rule above confirmed is never kept.
    if (model_category == "people") {
        if (automated || organisation) return "notifications";
        return "other";
    }
    for (const auto& gmail : kGmailLines) {
        if (std::find(e.signal_lines.begin(), e.signal_lines.end(), gmail.line) == e.signal_lines.end()) continue;
        return std::string(gmail.category ? *gmail.category : model_category);
    }
    return std::string(model_category);
}

}  // namespace pelso::classification
