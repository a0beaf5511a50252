/*
 * Turns a parsed message and its raw response lines into newline-separated, human-readable hints
 * for classifying the message. The hints cover mailing-list, precedence, auto-submission and reply
 * headers, plus a Gmail category label. The response lines are joined with single spaces and
 * lower-cased before a substring search, so the label match ignores case. The checks run in a
 * fixed order, and that order is the order of the output lines.
 */
#include "pelso/mail/mime/signals.hpp"

#include "pelso/support/text.hpp"
#include "pelso/mail/mime/parser.hpp"

#include <utility>
#include <vector>

namespace pelso::mime {

namespace {

// The first value of the header, trimmed and lower-cased, the empty value included.
std::optional<std::string> first_value_lowered(const ParsedMessage& message, std::string_view name) {
    // A missing header gives no value; a header that is present but empty still gives a string, so
    // an empty Precedence reaches the "Precedence header present" branch.
    const HeaderField* h = first_header(message, name);
    if (!h) return std::nullopt;
    return text::ascii_lowercase(unstructured_header_text(h->raw_value));
}

}  // namespace

// The reservation counts one extra byte per line: {"a", "bc"} reserves 5 bytes for the 4-byte
// result "a bc".
std::string join_response_lines(std::span<const std::string> lines) {
    std::string joined;
    std::size_t size = 0;
    for (const auto& l : lines) size += l.size() + 1;
    joined.reserve(size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined.push_back(' ');
        joined += lines[i];
    }
    return joined;
}

// The labels are tried in table order and the first match wins, so text holding both the personal
// and the promotions labels yields "Personal".
std::optional<std::string> gmail_category_signal(std::span<const std::string> lines) {
    static const std::pair<std::string_view, std::string_view> labels[] = {
        {"\\category_personal", "Gmail category: Personal"},
        {"\\category_promotions", "Gmail category: Promotions"},
        {"\\category_social", "Gmail category: Social"},
        {"\\category_updates", "Gmail category: Updates"},
        {"\\category_forums", "Gmail category: Forums"},
    };
    // Lower-casing lets a label such as "\Category_Social" match its lower-case entry.
    std::string joined = text::ascii_lowercase(join_response_lines(lines));
    for (const auto& [label, line] : labels)
        if (joined.find(label) != std::string::npos) return std::string(line);
    return std::nullopt;
}

// Returns an empty string when no signal applies.
std::string classification_signals(const ParsedMessage& message, std::span<const std::string> lines) {
    std::vector<std::string> out;
    if (first_header(message, "List-Unsubscribe")) out.emplace_back("Mailing-list unsubscribe header present");
    if (first_header(message, "List-Id")) out.emplace_back("Mailing-list identifier header present");
    // Comparisons are exact after lower-casing, so "Bulk" matches but "bulk mail" gets only the
    // generic line.
    if (auto precedence = first_value_lowered(message, "Precedence")) {
        if (*precedence == "bulk")
            out.emplace_back("Bulk-mail precedence header");
        else if (*precedence == "list")
            out.emplace_back("Mailing-list precedence header");
        else
            out.emplace_back("Precedence header present");
    }
    if (auto auto_submitted = first_value_lowered(message, "Auto-Submitted")) {
        if (*auto_submitted == "auto-replied")
            out.emplace_back("Automatically replied message header");
        else if (*auto_submitted == "auto-generated")
            out.emplace_back("Automatically generated message header");
        else
            out.emplace_back("Auto-Submitted header present");
    }
    // These two use the decoded value, so a present but empty In-Reply-To or Reply-To adds no
    // line, unlike Precedence and Auto-Submitted.
    if (!decoded_header(message, "In-Reply-To").empty()) out.emplace_back("Reply thread header present");
    if (!decoded_header(message, "Reply-To").empty()) out.emplace_back("Reply-To header present");
    if (auto gmail = gmail_category_signal(lines)) out.push_back(std::move(*gmail));

    // Lines are separated by '\n', with no trailing newline.
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) joined.push_back('\n');
        joined += out[i];
    }
    return joined;
}

}  // namespace pelso::mime
