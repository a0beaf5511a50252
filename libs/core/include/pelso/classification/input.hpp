#pragma once

// What the classifier knows about one message: the input record, the text handed to the model, the
// evidence derived for the override rules, and the rules themselves. Pure functions, no state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::classification {

// The body is kept to this many characters when an input is built.
inline constexpr std::size_t kInputBodyCharacters = 4000;
// The model sees this many characters of the compacted body.
inline constexpr std::size_t kModelBodyCharacters = 800;

struct EmailClassificationInput {
    std::optional<std::string> from_name;
    std::string from_address;
    std::string subject;
    std::string body;
    std::string classification_signals;
    bool known_correspondent = false;

    // Copies the texts, cutting the body to its first 4000 characters; known_correspondent starts false.
    static EmailClassificationInput make(std::optional<std::string_view> from_name, std::string_view from_address,
                                         std::string_view subject, std::string_view body,
                                         std::string_view classification_signals);
};

// The model text of one message: subject, compacted body and sender metadata.
std::string email_text(const EmailClassificationInput& input);

// Words joined by single spaces, then lower-cased (Unicode).
std::string normalise_message_text(std::string_view text);

struct ClassificationEvidence {
    std::string subject;
    std::string body;
    std::string display_name;
    std::string local_part;
    std::string domain;
    std::vector<std::string> signal_lines;
    bool known_correspondent = false;

    static ClassificationEvidence from_input(const EmailClassificationInput& input);
};

enum class PhraseTable {
    transaction,
    invoice,
    shipping,
    marketing,
    income_growth_first,
    income_growth_second,
    sales_outreach,
    meeting,
    account_notice,
    welcome,
};

bool message_contains_any(const ClassificationEvidence& evidence, PhraseTable table);
bool is_automated(const ClassificationEvidence& evidence);
bool is_organisation(const ClassificationEvidence& evidence);
bool has_role_mailbox(std::string_view local_part);

// The final category after the override rules, given the model's own category.
std::string apply_override_rules(std::string_view model_category, const ClassificationEvidence& evidence);

}  // namespace pelso::classification
