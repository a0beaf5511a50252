// Turns labelled mail (JSON lines with from_name, from_address, subject, body, signals) into what the
// model-building scripts need, through the same input rules and tokenizer the program runs:
//   words TOKENIZER_JSON   one line per message: the model text's pre-tokenized words, space-separated
//   ids TOKENIZER_JSON     one line per message: token ids with special tokens, truncated like the classifier
//   text                   one JSON string per message: the model text itself
// A line holding a JSON string instead of a message is taken as the text itself.
#include "pelso/classification/classifier.hpp"
#include "pelso/support/json.hpp"

#include <fstream>
#include <iostream>
#include <sstream>

using namespace pelso;
using namespace pelso::classification;

namespace {

EmailClassificationInput input_from(const json::Json& j) {
    std::optional<std::string_view> name;
    if (j.contains("from_name") && j["from_name"].is_string()) name = j["from_name"].get_ref<const std::string&>();
    auto input = EmailClassificationInput::make(name, j.at("from_address").get<std::string>(),
                                                j.at("subject").get<std::string>(), j.at("body").get<std::string>(),
                                                j.value("signals", std::string()));
    input.known_correspondent = j.value("known_correspondent", false);
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) throw Error("usage: pelso-classifier-encode words|ids TOKENIZER_JSON | text");
        const std::string mode = argv[1];
        std::optional<Tokenizer> tokenizer;
        if (mode != "text") {
            if (argc < 3) throw Error("missing tokenizer.json");
            std::ifstream in(argv[2], std::ios::binary);
            std::stringstream buffer;
            buffer << in.rdbuf();
            tokenizer.emplace(Tokenizer::from_json(buffer.str()));
            tokenizer->set_truncation(TruncationSettings{kClassifierMaxTokens});
        }
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            const auto value = json::parse_strict(line);
            // A JSON string is taken as the text itself, for comparing the tokenizer's steps.
            const std::string text = value.is_string() ? value.get<std::string>() : email_text(input_from(value));
            if (mode == "text") {
                std::cout << json::Json(text).dump() << '\n';
            } else if (mode == "words") {
                bool first = true;
                for (const auto& word : tokenizer->words(text)) {
                    std::cout << (first ? "" : " ") << word;
                    first = false;
                }
                std::cout << '\n';
            } else if (mode == "ids") {
                bool first = true;
                for (auto id : tokenizer->encode(text, true).ids) {
                    std::cout << (first ? "" : " ") << id;
                    first = false;
                }
                std::cout << '\n';
            } else {
                throw Error("unknown mode " + mode);
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "pelso-classifier-encode: " << e.what() << '\n';
        return 1;
    }
}
