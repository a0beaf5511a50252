#pragma once

#include "pelso/classification/input.hpp"
#include "pelso/classification/model_classification.hpp"
#include "pelso/classification/tokenizer.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pelso::classification {

// Texts run through the model together.
inline constexpr std::size_t kClassifierBatchSize = 16;
// Tokens per encoding, special tokens included.
inline constexpr std::size_t kClassifierMaxTokens = 384;

// Which model category each of the model's six outputs stands for.
inline constexpr std::array<std::string_view, 6> kModelOutputCategories{
    "notifications", "newsletters", "people", "newsletters", "notifications", "transactions"};

// The whole file, or an error with the context "missing bundled classifier asset: <name>".
std::string read_asset(const std::filesystem::path& dir, std::string_view name);

// The winning output of one row of six scores under the IEEE 754 total order; the later of equal values wins.
std::size_t winning_position(std::span<const float> row);

// Runtime settings beside the model directory; the programs use the defaults.
struct ClassifierRuntimeOptions {
    // 0 leaves the runtime's own choice.
    int intra_op_threads = 0;
};

// Sorts messages into categories with the model directory's tokenizer and ONNX model, then the override
// rules. Holds no lock and no state between calls; `classify` only reads.
class LocalEmailClassifier {
public:
    static LocalEmailClassifier from_dir(const std::filesystem::path& dir, ClassifierRuntimeOptions options = {});

    LocalEmailClassifier(LocalEmailClassifier&&) noexcept;
    LocalEmailClassifier& operator=(LocalEmailClassifier&&) noexcept;
    ~LocalEmailClassifier();

    // SHA-256 of MANIFEST.json in lower-case hexadecimal.
    const std::string& revision() const;
    const Tokenizer& tokenizer() const;

    // One result per input, in input order; all or nothing.
    std::vector<ModelClassification> classify(std::span<const EmailClassificationInput> inputs) const;

    // The model's six scores per input, without rules (for evaluation and benchmarks).
    std::vector<std::array<float, 6>> scores(std::span<const std::string> texts) const;

    struct Impl;

private:
    explicit LocalEmailClassifier(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelso::classification
