/*
 * Formats mail summaries as plain-text blocks of sender, subject, date and body for an AI prompt,
 * with a line of three dashes between blocks.
 */
#include "pelso/ai/ai.hpp"

namespace pelso::ai {

namespace {

constexpr std::string_view kBlockSeparator = "\n\n---\n\n";

void append_block(std::string& out, const MailSummary& m) {
    out += "From: ";
    // A missing sender name leaves "From:  <address>" with two spaces.
    out += m.from_name.value_or("");
    out += " <";
    out += m.from_address;
    out += ">\nSubject: ";
    out += m.subject;
    out += "\nDate: ";
    out += format_store_time(m.received_at);
    out += "\n\n";
    out += m.body_text;
}

}  // namespace

// An empty list gives an empty string.
std::string format_messages(const std::vector<MailSummary>& messages) {
    std::string out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) out += kBlockSeparator;
        append_block(out, messages[i]);
    }
    return out;
}

}  // namespace pelso::ai
