/*
 * Copies one message's summary fields and a model's classification into a
 * ModelClassificationUpdate, and adds the caller's known-sender flag, revision owner and model
 * revision, along with the current policy version.
 */
#include "pelso/storage/model_classification_update.hpp"

namespace pelso {

ModelClassificationUpdate ModelClassificationUpdate::from_message(const MailSummary& message,
                                                                  const ModelClassification& classification,
                                                                  bool known_sender, std::string revision_owner,
                                                                  std::string model_revision) {
    ModelClassificationUpdate u;
    u.id = message.id;
    u.category = classification.category;
    u.classification_confidence = classification.confidence;
    u.from_name = message.from_name;
    u.from_address = message.from_address;
    u.subject = message.subject;
    u.snippet = message.snippet;
    u.body_text = message.body_text;
    u.classification_signals = message.classification_signals;
    u.known_sender = known_sender;
    u.revision_owner = std::move(revision_owner);
    u.model_revision = std::move(model_revision);
    // This value comes from the compiled constant, not from a parameter, so each update carries
    // the policy version of this build.
    u.policy_version = std::string(kClassificationPolicyVersion);
    return u;
}

}  // namespace pelso
