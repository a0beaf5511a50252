// The classifier over ONNX Runtime: loading a model directory and its failures, the revision, batching,
// the winning output, the model contract's checks, and the shipped model on a few plain messages.

#include "pelso/classification/classifier.hpp"
#include "pelso/support/error.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

using namespace pelso;
using namespace pelso::classification;
using pelso::test::error_of;
namespace fs = std::filesystem;

namespace {

// PELSO_SOURCE_DIR comes from the build and anchors both the shipped model directory and the
// fixture models.
const fs::path kSource = PELSO_SOURCE_DIR;
const fs::path kModelDir = kSource / "apps/desktop/resources/email-classifier-v2";
const fs::path kFixtures = kSource / "libs/core/tests/classification/data";

// Each make call builds a fresh numbered directory (m1, m2, …), so cases never share files. The
// shipped tokenizer is always copied in.
class ModelDir : public ::testing::Test {
protected:
    // A directory with the shipped tokenizer, the given model and manifest bytes.
    fs::path make(std::optional<std::string> model, std::optional<std::string> manifest = "{}") {
        fs::path dir = temp_.path() / ("m" + std::to_string(++count_));
        fs::create_directories(dir);
        fs::copy_file(kModelDir / "tokenizer.json", dir / "tokenizer.json");
        if (model) fs::copy_file(kFixtures / *model, dir / "model.onnx");
        if (manifest) std::ofstream(dir / "MANIFEST.json", std::ios::binary) << *manifest;
        return dir;
    }

    // Sender and body are fixed, so only the subject varies between messages.
    static EmailClassificationInput message(std::string subject) {
        return EmailClassificationInput::make("Anna Berg", "anna@example.org", subject, "Some body text", "");
    }

    test::TempDir temp_{"pelso-classifier"};
    int count_ = 0;
};

TEST_F(ModelDir, RevisionIsTheManifestsSha256) {
    // Pins the exact revision for one fixed set of manifest bytes.
    EXPECT_EQ(LocalEmailClassifier::from_dir(make("newsletters_tie.onnx", "")).revision(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const auto a = LocalEmailClassifier::from_dir(make("newsletters_tie.onnx", "{\"v\":1}")).revision();
    const auto b = LocalEmailClassifier::from_dir(make("newsletters_tie.onnx", "{\"v\":1}")).revision();
    const auto c = LocalEmailClassifier::from_dir(make("newsletters_tie.onnx", "{\"v\":2}")).revision();
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Equal manifests give equal revisions and different manifests differ; a revision is 64
    // characters long.
    EXPECT_EQ(a.size(), 64u);
}

TEST_F(ModelDir, LoadingFailuresNameWhatIsMissing) {
    // A missing manifest, a missing tokenizer and a missing model each fail with their own message
    // prefix.
    EXPECT_THAT(error_of([&] { LocalEmailClassifier::from_dir(make("newsletters_tie.onnx", std::nullopt)); }),
                ::testing::StartsWith("missing bundled classifier asset: MANIFEST.json: "));
    auto no_tokenizer = make("newsletters_tie.onnx");
    fs::remove(no_tokenizer / "tokenizer.json");
    EXPECT_THAT(error_of([&] { LocalEmailClassifier::from_dir(no_tokenizer); }),
                ::testing::StartsWith("missing bundled classifier asset: tokenizer.json: "));
    EXPECT_THAT(error_of([&] { LocalEmailClassifier::from_dir(make(std::nullopt)); }),
                ::testing::StartsWith("could not load bundled ONNX email classifier: "));
    auto bad_tokenizer = make("newsletters_tie.onnx");
    // Overwrites the copied tokenizer with a description whose model type the loader refuses; the
    // full message names that type.
    std::ofstream(bad_tokenizer / "tokenizer.json") << R"({"model": {"type": "Unigram"}})";
    EXPECT_EQ(error_of([&] { LocalEmailClassifier::from_dir(bad_tokenizer); }),
              "could not load bundled email-classifier tokenizer: unsupported tokenizer description: model type "
              "\"Unigram\"");
}

TEST_F(ModelDir, ClassifiesInBatchesOf16KeepingOrderAndTheWinningScore) {
    const auto classifier = LocalEmailClassifier::from_dir(make("newsletters_tie.onnx"));
    // Empty input returns an empty result.
    EXPECT_TRUE(classifier.classify({}).empty());
    // The sizes straddle batches of 16: 17 is one batch plus one and 33 is two batches plus one.
    for (std::size_t n : {1u, 16u, 17u, 32u, 33u}) {
        std::vector<EmailClassificationInput> inputs;
        for (std::size_t i = 0; i < n; ++i) inputs.push_back(message("Note " + std::to_string(i)));
        // Rule-bound inputs keep their place in the order.
        inputs[n / 2] = message("Your invoice is attached");
        const auto results = classifier.classify(inputs);
        ASSERT_EQ(results.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            if (i == n / 2) {
                EXPECT_EQ(results[i].category, "transactions");
                // A rule-decided result carries no confidence.
                EXPECT_FALSE(results[i].confidence);
            } else {
                EXPECT_EQ(results[i].category, "newsletters");
                ASSERT_TRUE(results[i].confidence);
                // The expected value is the float 0.4 widened to double, so it matches a float
                // score carried into the result.
                EXPECT_DOUBLE_EQ(*results[i].confidence, static_cast<double>(0.4f));
            }
        }
    }
}

TEST_F(ModelDir, ModelsBreakingTheContractFailTheWholeCall) {
    // Each fixture model breaks the output contract in a different way: wrong score count, integer
    // scores, or a different output name.
    const std::pair<const char*, const char*> cases[] = {
        {"seven_scores.onnx", "bundled classifier returned an unexpected category shape"},
        {"integer_scores.onnx", "bundled classifier returned invalid category probabilities: "},
        {"other_output_name.onnx", "could not run bundled ONNX email classifier: "},
    };
    for (const auto& [model, message_start] : cases) {
        const auto classifier = LocalEmailClassifier::from_dir(make(model));
        std::vector<EmailClassificationInput> inputs(3, message("Hi"));
        // The whole classify call throws; no partial results come back.
        EXPECT_THAT(error_of([&] { classifier.classify(inputs); }), ::testing::StartsWith(message_start)) << model;
    }
}

// Rows of six scores: the highest wins, and equal values go to the later position.
TEST(WinningPosition, TotalOrderWithTheLaterOfEqualValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 0.3 at positions 1 and 3 gives 3. A positive NaN at 2 beats 0.9, while a negative NaN at 0
    // loses to -1. Positive zero beats negative zero.
    const std::pair<std::array<float, 6>, std::size_t> cases[] = {
        {{0.1f, 0.4f, 0.4f, 0.05f, 0.05f, 0.0f}, 2},
        {{0.1f, 0.3f, 0.0f, 0.3f, 0.1f, 0.2f}, 3},
        {{0.9f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 0},
        {{0.1f, 0.2f, nan, 0.3f, 0.9f, 0.0f}, 2},
        {{-nan, -1.0f, -2.0f, -3.0f, -4.0f, -5.0f}, 1},
        {{0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f}, 0},
        {{-0.0f, 0.0f, -0.0f, -1.0f, -1.0f, -1.0f}, 1},
    };
    for (const auto& [row, expected] : cases) EXPECT_EQ(winning_position(row), expected);
    // Positions 3 and 4 map to these category names.
    EXPECT_EQ(kModelOutputCategories[3], "newsletters");
    EXPECT_EQ(kModelOutputCategories[4], "notifications");
}

TEST(ShippedModel, SortsPlainMessages) {
    // Loads the shipped model directory itself, not a temporary copy.
    const auto classifier = LocalEmailClassifier::from_dir(kModelDir);
    std::vector<EmailClassificationInput> inputs{
        EmailClassificationInput::make("GitLab", "gitlab@mg.gitlab.com", "Pipeline failed for main",
                                       "Your pipeline #4411 has failed. Job test failed after 3 minutes.",
                                       "Automatically generated message header"),
        EmailClassificationInput::make("Bookshop", "orders@bookshop.example", "Order 88123 paid",
                                       "Thank you for your purchase. Total 24.90 EUR, paid by card.", ""),
        EmailClassificationInput::make("Tech Weekly", "digest@techweekly.example", "This week: chips and clouds",
                                       "Our editors' picks of the week. Read more on our website. Unsubscribe.",
                                       "Mailing-list unsubscribe header present"),
    };
    const auto results = classifier.classify(inputs);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].category, "notifications");
    EXPECT_EQ(results[1].category, "transactions");
    EXPECT_EQ(results[2].category, "newsletters");
    // Only the first two results have their confidence checked, and it must lie in (0, 1].
    for (const auto& r : {results[0], results[1]}) {
        ASSERT_TRUE(r.confidence);
        EXPECT_GT(*r.confidence, 0.0);
        EXPECT_LE(*r.confidence, 1.0);
    }
}

}  // namespace
