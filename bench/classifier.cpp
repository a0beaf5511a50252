// Evaluates the classifier on the hand-written evaluation set (accuracy, per-category precision and recall,
// the misclassified messages) and measures its speed on one thread: 10,000 stored messages classified and
// written back in batches of 64 under the lease, beside the tokenizer alone and tokenizer plus model.
// Usage: bench_classifier [MODEL_DIR [EVAL_JSONL]]
#include "pelso/classification/batch.hpp"
#include "pelso/support/json.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace pelso;
using namespace pelso::classification;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStoredMessages = 10'000;
constexpr std::array<std::string_view, 5> kCategories{"notifications", "newsletters", "people", "transactions",
                                                      "other"};

struct Labelled {
    EmailClassificationInput input;
    std::string label;
    std::string lang;
};

std::vector<Labelled> read_eval(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw Error("cannot read " + path.string());
    std::vector<Labelled> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto j = json::parse_strict(line);
        std::optional<std::string_view> name;
        if (j["from_name"].is_string()) name = j["from_name"].get_ref<const std::string&>();
        auto input = EmailClassificationInput::make(name, j["from_address"].get<std::string>(),
                                                    j["subject"].get<std::string>(), j["body"].get<std::string>(),
                                                    j["signals"].get<std::string>());
        input.known_correspondent = j["known_correspondent"].get<bool>();
        out.push_back({std::move(input), j["label"].get<std::string>(), j["lang"].get<std::string>()});
    }
    return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void evaluate(const LocalEmailClassifier& classifier, const std::vector<Labelled>& set) {
    std::vector<EmailClassificationInput> inputs;
    for (const auto& l : set) inputs.push_back(l.input);
    const auto results = classifier.classify(inputs);
    std::map<std::string, int> tp, predicted, actual;
    std::map<std::string, std::pair<int, int>> by_lang;
    int correct = 0;
    for (std::size_t i = 0; i < set.size(); ++i) {
        const auto& got = results[i].category;
        ++predicted[got];
        ++actual[set[i].label];
        auto& lang = by_lang[set[i].lang];
        ++lang.second;
        if (got == set[i].label) {
            ++correct;
            ++tp[got];
            ++lang.first;
        }
    }
    std::printf("evaluation set: %zu messages, accuracy %.1f %% (%d correct)\n", set.size(),
                100.0 * correct / static_cast<double>(set.size()), correct);
    std::printf("%-14s %9s %9s %6s\n", "category", "precision", "recall", "count");
    for (auto c : kCategories) {
        const std::string k(c);
        const double precision = predicted[k] ? 100.0 * tp[k] / predicted[k] : 0.0;
        const double recall = actual[k] ? 100.0 * tp[k] / actual[k] : 0.0;
        std::printf("%-14s %8.1f%% %8.1f%% %6d\n", k.c_str(), precision, recall, actual[k]);
    }
    std::printf("by language:");
    for (const auto& [lang, counts] : by_lang) std::printf(" %s %d/%d", lang.c_str(), counts.first, counts.second);
    std::printf("\nmisclassified:\n");
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (results[i].category == set[i].label) continue;
        std::printf("  %-13s -> %-13s %s | %s\n", set[i].label.c_str(), results[i].category.c_str(),
                    set[i].input.from_address.c_str(), set[i].input.subject.c_str());
    }
}

std::vector<MailSummary> stored_messages(const std::vector<Labelled>& set) {
    const Uuid account = Uuid::new_v4();
    const auto start = from_unix_seconds(1'700'000'000);
    std::vector<MailSummary> out;
    for (std::size_t i = 0; i < kStoredMessages; ++i) {
        const auto& source = set[i % set.size()].input;
        MailSummary m;
        m.account_id = account.to_string();
        m.mailbox = "INBOX";
        m.uid = static_cast<std::int64_t>(i + 1);
        m.id = stable_message_id(account, m.mailbox, static_cast<std::uint32_t>(m.uid));
        m.thread_id = m.id;
        m.from_name = source.from_name;
        m.from_address = source.from_address;
        m.to_addresses = "me@example.org";
        // Distinct texts, so no two messages tokenize identically.
        m.subject = source.subject + " " + std::to_string(i);
        m.body_text = source.body + "\n\nRef " + std::to_string(i * 7919);
        m.snippet = source.body.substr(0, 120);
        m.classification_signals = source.classification_signals;
        m.received_at = start + std::chrono::minutes(i);
        m.content_state = "complete";
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const fs::path model_dir = argc > 1 ? fs::path(argv[1]) : fs::path(PELSO_CLASSIFIER_DIR);
        const fs::path eval_path = argc > 2 ? fs::path(argv[2]) : fs::path(PELSO_BENCH_DIR) / "data/classifier_eval.jsonl";
        auto load_start = Clock::now();
        const auto classifier = LocalEmailClassifier::from_dir(model_dir, ClassifierRuntimeOptions{1});
        std::printf("model %s (revision %.12s), loaded in %.0f ms\n", model_dir.c_str(), classifier.revision().c_str(),
                    1000 * seconds_since(load_start));
        const auto set = read_eval(eval_path);
        evaluate(classifier, set);

        const auto messages = stored_messages(set);
        std::vector<std::string> texts;
        for (const auto& m : messages) texts.push_back(email_text(input_from_message(m, false)));

        auto t0 = Clock::now();
        std::size_t tokens = 0;
        for (std::size_t i = 0; i < texts.size(); i += kClassifierBatchSize) {
            std::vector<std::string> chunk(texts.begin() + static_cast<std::ptrdiff_t>(i),
                                           texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), i + kClassifierBatchSize)));
            for (const auto& e : classifier.tokenizer().encode_batch(chunk, true)) tokens += e.ids.size();
        }
        const double tokenizer_s = seconds_since(t0);
        t0 = Clock::now();
        auto scores = classifier.scores(texts);
        const double model_s = seconds_since(t0);

        char dir_template[] = "/tmp/pelso-bench-classifier-XXXXXX";
        if (!mkdtemp(dir_template)) throw Error("mkdtemp failed");
        const fs::path dir = dir_template;
        double store_s = 0;
        std::size_t written = 0;
        {
            auto store = Store::open(dir / "pelso.db");
            for (std::size_t i = 0; i < messages.size(); i += 500)
                store.upsert_catalog_messages(std::vector<MailSummary>(
                    messages.begin() + static_cast<std::ptrdiff_t>(i),
                    messages.begin() + static_cast<std::ptrdiff_t>(std::min(messages.size(), i + 500))));
            const std::string owner = Uuid::new_v4().to_string();
            t0 = Clock::now();
            store.claim_classification_revision(owner, classifier.revision());
            while (true) {
                auto batch = store.messages_for_model_classification_batch(kClassificationBatchSize);
                if (batch.empty()) break;
                store.claim_classification_revision(owner, classifier.revision());
                written += run_classification_batch(store, classifier, owner, batch, "rerun");
            }
            store.release_classification_revision(owner);
            store_s = seconds_since(t0);
        }
        fs::remove_all(dir);
        const double n = static_cast<double>(messages.size());
        std::printf("speed, one thread, %zu messages (%zu tokens, %.0f per message):\n", messages.size(), tokens,
                    static_cast<double>(tokens) / n);
        std::printf("  tokenizer alone           %8.0f messages/s\n", n / tokenizer_s);
        std::printf("  tokenizer and model       %8.0f messages/s (model alone about %.0f messages/s)\n",
                    n / model_s, n / std::max(1e-9, model_s - tokenizer_s));
        std::printf("  stored, classified, written %6.0f messages/s (%zu written in %.2f s)\n", n / store_s, written,
                    store_s);
        return scores.size() == messages.size() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_classifier: %s\n", e.what());
        return 1;
    }
}
