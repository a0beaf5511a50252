#pragma once

// The classification batch shared by both programs: known senders, inputs, the classifier, and the
// conditional write-back under the lease.

#include "pelso/classification/classifier.hpp"
#include "pelso/storage/store.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::classification {

// The input of a stored message: its body text unless blank, else its snippet.
EmailClassificationInput input_from_message(const MailSummary& message, bool known_correspondent);

// Pairs messages and results by position; fails with "classifier returned {results} results for
// {messages} messages" when their numbers differ.
std::vector<ModelClassificationUpdate> classification_updates(const std::vector<MailSummary>& messages,
                                                              const std::vector<ModelClassification>& results,
                                                              const std::set<std::string>& known,
                                                              std::string_view owner, std::string_view revision);

// Classifies a non-empty batch whose lease the caller claimed and writes the results back. When fewer rows
// changed than results were written, fails (ErrorKind::conflict) with "classification batch became stale
// ({applied}/{total} results applied); " followed by `stale_advice`. Returns the number of rows written.
std::size_t run_classification_batch(const Store& store, const LocalEmailClassifier& classifier,
                                     std::string_view owner, const std::vector<MailSummary>& messages,
                                     std::string_view stale_advice);

}  // namespace pelso::classification
