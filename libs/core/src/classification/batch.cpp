/*
 * Classifies a batch of mail summaries and stores the results. Each message becomes a classifier
 * input flagged by whether its sender is a known correspondent. The classifier returns one result
 * per input in the same order. Those results are paired back with their messages by index into
 * updates for the store.
 */
#include "pelso/classification/batch.hpp"

#include "pelso/support/text.hpp"

#include <fmt/format.h>

namespace pelso::classification {

EmailClassificationInput input_from_message(const MailSummary& message, bool known_correspondent) {
    std::optional<std::string_view> name;
    if (message.from_name) name = *message.from_name;
    // A body that is empty or only whitespace falls back to the snippet.
    const std::string& body =
        text::trim(message.body_text).empty() ? message.snippet : message.body_text;
    auto input = EmailClassificationInput::make(name, message.from_address, message.subject, body,
                                                message.classification_signals);
    input.known_correspondent = known_correspondent;
    return input;
}

std::vector<ModelClassificationUpdate> classification_updates(const std::vector<MailSummary>& messages,
                                                              const std::vector<ModelClassification>& results,
                                                              const std::set<std::string>& known,
                                                              std::string_view owner, std::string_view revision) {
    // Results are matched to messages only by position, so a count mismatch cannot be paired and
    // is rejected.
    if (results.size() != messages.size())
        throw Error(fmt::format("classifier returned {} results for {} messages", results.size(), messages.size()));
    std::vector<ModelClassificationUpdate> updates;
    updates.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i)
        updates.push_back(ModelClassificationUpdate::from_message(messages[i], results[i],
                                                                  known.contains(messages[i].id), std::string(owner),
                                                                  std::string(revision)));
    return updates;
}

std::size_t run_classification_batch(const Store& store, const LocalEmailClassifier& classifier,
                                     std::string_view owner, const std::vector<MailSummary>& messages,
                                     std::string_view stale_advice) {
    // known holds message ids, not addresses; both the inputs and the updates look each message up
    // by its id.
    const std::set<std::string> known = store.messages_from_known_correspondents(messages);
    std::vector<EmailClassificationInput> inputs;
    inputs.reserve(messages.size());
    for (const auto& m : messages) inputs.push_back(input_from_message(m, known.contains(m.id)));
    const auto results = classifier.classify(inputs);
    const auto updates = classification_updates(messages, results, known, owner, classifier.revision());
    const std::size_t applied = store.apply_model_classifications(updates);
    // Fewer applied updates than built means some messages changed after they were read; the error
    // has the conflict kind and carries the caller's advice.
    if (applied != updates.size())
        throw Error(fmt::format("classification batch became stale ({}/{} results applied); {}", applied,
                                updates.size(), stale_advice),
                    ErrorKind::conflict);
    return applied;
}

}  // namespace pelso::classification
