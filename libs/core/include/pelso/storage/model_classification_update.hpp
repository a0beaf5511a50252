#pragma once

#include "pelso/classification/model_classification.hpp"
#include "pelso/storage/mail_summary.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pelso {

// The classification policy version that model results are written under.
inline constexpr std::string_view kClassificationPolicyVersion = "2";

// The write-back of one classifier result: applied only while the row, the sender's standing, the
// classification lease, the model revision and the policy are all still what the classifier saw.
struct ModelClassificationUpdate {
    std::string id;
    std::string category;
    std::optional<double> classification_confidence;
    std::optional<std::string> from_name;
    std::string from_address;
    std::string subject;
    std::string snippet;
    std::string body_text;
    std::string classification_signals;
    bool known_sender = false;
    std::string revision_owner;
    std::string model_revision;
    std::string policy_version;

    static ModelClassificationUpdate from_message(const MailSummary& message, const ModelClassification& classification,
                                                  bool known_sender, std::string revision_owner,
                                                  std::string model_revision);
};

}  // namespace pelso
