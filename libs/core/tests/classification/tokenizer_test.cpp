// The tokenizer.json reader against goldens made once by the reference implementation (scripts/classifier/
// make-goldens), token for token, alone and in padded batches; and its refusal of what it does not implement.

#include "pelso/classification/classifier.hpp"
#include "pelso/classification/tokenizer.hpp"
#include "pelso/support/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

using namespace pelso;
using namespace pelso::classification;

namespace {

// Every test reads the same tokenizer.json from the desktop app's resources, so the goldens, the
// edited descriptions and the settings tests all start from the shipped model.
const std::filesystem::path kModelDir = std::filesystem::path(PELSO_SOURCE_DIR) / "apps/desktop/resources/email-classifier-v2";

// Reads in binary mode so the bytes hashed below are exactly the file's bytes. A missing or
// unreadable file yields an empty string rather than an error, so the failure shows up later, at
// parsing or at the hash check.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One-shot SHA-256 through OpenSSL's EVP interface: `n` receives the digest length, and each byte
// becomes two lowercase hex digits, giving 64 characters for SHA-256. The result is compared with
// the hash recorded in the goldens.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// Returned parsed rather than as text, so a test can change single keys and hand the result back
// to the tokenizer through dump().
json::Json tokenizer_description() { return json::Json::parse(slurp(kModelDir / "tokenizer.json")); }

// Each golden text is encoded alone and must match, id for id, what the reference produced.
TEST(TokenizerGoldens, EveryTextEncodesAsTheReferenceDoes) {
    const std::string description = slurp(kModelDir / "tokenizer.json");
    const auto goldens = json::Json::parse(slurp(std::filesystem::path(PELSO_SOURCE_DIR) /
                                                 "libs/core/tests/classification/data/tokenizer_goldens.json"));
    // Checked before any encoding: if tokenizer.json changed after the goldens were made, the test
    // stops with the way to remake them instead of reporting every text as a mismatch.
    ASSERT_EQ(goldens["tokenizer_sha256"], sha256_hex(description))
        << "the goldens belong to another tokenizer.json: run scripts/classifier/make-goldens";
    const auto tokenizer = Tokenizer::from_json(description);
    const auto& texts = goldens["texts"];
    // A lower bound on the corpus, so a truncated or emptied goldens file cannot pass with nothing
    // compared.
    ASSERT_GE(texts.size(), 500u);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto text = texts[i].get<std::string>();
        const auto expected = goldens["ids"][i].get<std::vector<std::uint32_t>>();
        const auto got = tokenizer.encode(text, true).ids;
        // The && short-circuits, so the counter moves only on a mismatch. Only the first five
        // mismatches are printed in full; the count goes on, and the final check reports the
        // total.
        if (got != expected && ++mismatches <= 5)
            ADD_FAILURE() << "text " << i << ": " << ::testing::PrintToString(text) << "\n got      "
                          << ::testing::PrintToString(got) << "\n expected " << ::testing::PrintToString(expected);
    }
    EXPECT_EQ(mismatches, 0u);
}

// Each golden batch names a start index into "texts" and holds the ids and attention masks for
// that many consecutive texts, already padded by the reference.
TEST(TokenizerGoldens, BatchesArePaddedToTheirLongestEncoding) {
    const auto goldens = json::Json::parse(slurp(std::filesystem::path(PELSO_SOURCE_DIR) /
                                                 "libs/core/tests/classification/data/tokenizer_goldens.json"));
    const auto tokenizer = Tokenizer::from_json(slurp(kModelDir / "tokenizer.json"));
    // Guards against the loop below passing with no batches at all.
    ASSERT_FALSE(goldens["batches"].empty());
    for (const auto& batch : goldens["batches"]) {
        const auto start = batch["start"].get<std::size_t>();
        std::vector<std::string> texts;
        // Batch size is taken from the number of id rows, so texts start through start + n - 1 are
        // encoded together.
        for (std::size_t i = 0; i < batch["ids"].size(); ++i) texts.push_back(goldens["texts"][start + i].get<std::string>());
        const auto encodings = tokenizer.encode_batch(texts, true);
        ASSERT_EQ(encodings.size(), texts.size());
        for (std::size_t i = 0; i < encodings.size(); ++i) {
            EXPECT_EQ(encodings[i].ids, batch["ids"][i].get<std::vector<std::uint32_t>>()) << "batch at " << start;
            EXPECT_EQ(encodings[i].attention_mask, batch["attention_mask"][i].get<std::vector<std::uint32_t>>());
        }
    }
}

// The file's own truncation is honoured at load, and set_truncation / set_padding then replace it
// for the classifier.
TEST(Tokenizer, ClassifierSettingsReplaceTheFilesTruncationAndPadding) {
    auto description = tokenizer_description();
    // Cutting max_length to 8 and removing padding means the ten-word text below comes back as
    // exactly 8 ids, with nothing added.
    description["truncation"]["max_length"] = 8;
    description["padding"] = nullptr;
    auto tokenizer = Tokenizer::from_json(description.dump());
    const std::string long_text(2000, 'a');
    EXPECT_EQ(tokenizer.encode("one two three four five six seven eight nine ten", true).ids.size(), 8u);
    // From here on, 500 words exceed kClassifierMaxTokens, so the first text is cut to that
    // length. Default padding then brings "short" up to the same length, the batch's longest.
    tokenizer.set_truncation(TruncationSettings{kClassifierMaxTokens});
    tokenizer.set_padding(PaddingSettings{});
    const auto words = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "word ";
        return s;
    };
    auto batch = tokenizer.encode_batch({words(500), "short"}, true);
    EXPECT_EQ(batch[0].ids.size(), kClassifierMaxTokens);
    // Truncation keeps the special tokens: [CLS] stays first and [SEP] stays last after the words
    // in between are cut.
    EXPECT_EQ(batch[0].ids.front(), *tokenizer.token_to_id("[CLS]"));
    EXPECT_EQ(batch[0].ids.back(), *tokenizer.token_to_id("[SEP]"));
    const auto alone = tokenizer.encode("short", true).ids;
    ASSERT_EQ(batch[1].ids.size(), kClassifierMaxTokens);
    // The padded encoding begins with exactly the ids of "short" encoded alone, and the id right
    // after them is the padding id, 0.
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), batch[1].ids.begin()));
    EXPECT_EQ(batch[1].ids[alone.size()], 0u);
    // The attention mask has a 1 for each real token and nothing more, so its count of ones equals
    // the unpadded length.
    EXPECT_EQ(std::count(batch[1].attention_mask.begin(), batch[1].attention_mask.end(), 1u),
              static_cast<std::ptrdiff_t>(alone.size()));
}

TEST(Tokenizer, RefusesComponentsAndOptionsItDoesNotImplement) {
    struct Case {
        const char* what;
        std::function<void(json::Json&)> change;
        const char* message;
    };
    // Each case changes one key of the shipped description, so a refusal can only come from that
    // change. The paths used imply that the shipped pre_tokenizer holds a list whose first entry
    // is a Split, and that it has at least two added tokens.
    const Case cases[] = {
        {"BPE model", [](json::Json& j) { j["model"]["type"] = "BPE"; }, "model type \"BPE\""},
        {"NFC normalizer", [](json::Json& j) { j["normalizer"] = {{"type", "NFC"}}; }, "normalizer type \"NFC\""},
        {"unknown normalizer option",
         [](json::Json& j) { j["normalizer"]["extra"] = true; }, "BertNormalizer option \"extra\""},
        {"ByteLevel pre-tokenizer",
         [](json::Json& j) { j["pre_tokenizer"] = {{"type", "ByteLevel"}}; }, "pre_tokenizer type \"ByteLevel\""},
        {"inverted Split",
         [](json::Json& j) { j["pre_tokenizer"]["pretokenizers"][0]["invert"] = true; }, "Split with invert true"},
        {"merged Split",
         [](json::Json& j) { j["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "MergedWithPrevious"; },
         "Split behavior \"MergedWithPrevious\""},
        {"string Split pattern",
         [](json::Json& j) { j["pre_tokenizer"]["pretokenizers"][0]["pattern"] = {{"String", " "}}; },
         "Split pattern other than"},
        {"lstrip added token", [](json::Json& j) { j["added_tokens"][0]["lstrip"] = true; }, "added token with lstrip true"},
        {"normalized added token",
         [](json::Json& j) { j["added_tokens"][1]["normalized"] = true; }, "added token with normalized true"},
        {"BertProcessing", [](json::Json& j) { j["post_processor"] = {{"type", "BertProcessing"}}; },
         "post_processor type \"BertProcessing\""},
        {"left truncation", [](json::Json& j) { j["truncation"]["direction"] = "Left"; }, "truncation direction"},
        {"truncation stride", [](json::Json& j) { j["truncation"]["stride"] = 4; }, "truncation stride"},
        {"left padding", [](json::Json& j) { j["padding"]["direction"] = "Left"; }, "padding direction"},
        {"padding multiple", [](json::Json& j) { j["padding"]["pad_to_multiple_of"] = 8; }, "pad_to_multiple_of"},
        {"BPE decoder", [](json::Json& j) { j["decoder"] = {{"type", "BPEDecoder"}}; }, "decoder type \"BPEDecoder\""},
        {"unknown top-level key", [](json::Json& j) { j["extra"] = 1; }, "tokenizer option \"extra\""},
    };
    // A fresh copy for every case, so the changes never pile up.
    for (const auto& c : cases) {
        auto description = tokenizer_description();
        c.change(description);
        try {
            Tokenizer::from_json(description.dump());
            // Reached only when from_json returned normally.
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const Error& e) {
            // Refusals are invalid_input errors with their own prefix, which keeps them apart from
            // the "malformed" errors of the next test.
            EXPECT_TRUE(e.is(ErrorKind::invalid_input)) << c.what;
            EXPECT_THAT(e.message(), ::testing::StartsWith("unsupported tokenizer description: ")) << c.what;
            EXPECT_THAT(e.message(), ::testing::HasSubstr(c.message)) << c.what;
        }
    }
}

TEST(Tokenizer, MalformedDescriptionsFailClearly) {
    // In order: truncated JSON, valid JSON that is not an object, a WordPiece vocabulary lacking
    // its unk_token, and a Split regex whose character class never closes.
    const std::pair<std::string, const char*> cases[] = {
        {"{", "malformed tokenizer description: "},
        {"[]", "malformed tokenizer description: tokenizer is not an object"},
        {R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
             "max_input_chars_per_word": 100, "vocab": {"a": 0}}})",
         "malformed tokenizer description: WordPiece unk_token is not in the vocabulary"},
        {R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
             "max_input_chars_per_word": 100, "vocab": {"[UNK]": 0}},
             "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "[a-"}, "behavior": "Isolated", "invert": false}})",
         "malformed tokenizer description: Split regex does not compile"},
    };
    for (const auto& [text, message] : cases) {
        try {
            Tokenizer::from_json(text);
            ADD_FAILURE() << text << " was accepted";
        } catch (const Error& e) {
            // Only the prefix is compared, so the detail after it, such as the JSON parser's own
            // message for "{", may change freely.
            EXPECT_THAT(e.message(), ::testing::StartsWith(message));
        }
    }
}

}  // namespace
