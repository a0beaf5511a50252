// Evaluates the classifier on the hand-written evaluation set (accuracy, per-category precision and recall,
// the confusion table apart for messages the override rules decide whatever the model says and for those
// they leave to the model, the misclassified messages) and measures its speed on one thread: 10,000 stored
// messages classified and written back in batches of 64 under the lease, beside the tokenizer alone and
// tokenizer plus model. Further model directories are evaluated too and timed in the same run, in
// alternating rounds (the best round of each counts), so that two models compare on one machine state.
// Usage: bench_classifier [MODEL_DIR [EVAL_JSONL [OTHER_MODEL_DIR...]]]
#include "pelso/classification/batch.hpp"
#include "pelso/support/json.hpp"

#include <algorithm>
#include <array>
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

// Number of synthetic stored messages used for the timing runs, built by cycling over the
// evaluation set.
constexpr std::size_t kStoredMessages = 10'000;
// The order here fixes the row and column indices of the confusion tables and the order of the
// per-category report.
constexpr std::array<std::string_view, 5> kCategories{"notifications", "newsletters", "people", "transactions",
                                                      "other"};

// One evaluation example: the classifier input, the expected category and a language tag used only
// for the per-language tally.
struct Labelled {
    EmailClassificationInput input;
    std::string label;
    std::string lang;
};

// Reads one JSON object per line and skips blank lines. from_name is optional: anything but a
// string leaves it unset. The other fields are read with get, so a missing or mistyped key throws
// and stops the run.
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
        // Set after make, since make takes no correspondent flag.
        input.known_correspondent = j["known_correspondent"].get<bool>();
        out.push_back({std::move(input), j["label"].get<std::string>(), j["lang"].get<std::string>()});
    }
    return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// True when the override rules give the same final category whatever the model says: the model's answer
// cannot change the outcome of such a message.
bool decided_by_rules(const EmailClassificationInput& input) {
    // Runs the override rules against every category the model can output and compares each result
    // with the first. If any category gives a different final answer, the model's output matters.
    const auto evidence = ClassificationEvidence::from_input(input);
    const auto first = apply_override_rules(kModelOutputCategories[0], evidence);
    for (auto category : kModelOutputCategories)
        if (apply_override_rules(category, evidence) != first) return false;
    return true;
}

// Throws on any label or result outside kCategories, so a single unknown category aborts the
// evaluation rather than being dropped silently.
std::size_t category_index(std::string_view category) {
    for (std::size_t i = 0; i < kCategories.size(); ++i)
        if (kCategories[i] == category) return i;
    throw Error("unknown category " + std::string(category));
}

// Rows are the labels, columns the final categories.
using Confusion = std::array<std::array<int, kCategories.size()>, kCategories.size()>;

// Correct answers are the diagonal, where the label equals the final category. Rows with no
// labelled messages are skipped, which keeps the recall division away from zero. %6.6s cuts column
// headings to six characters.
void print_confusion(const char* title, const Confusion& table) {
    int total = 0, correct = 0;
    for (std::size_t i = 0; i < table.size(); ++i)
        for (std::size_t j = 0; j < table.size(); ++j) {
            total += table[i][j];
            if (i == j) correct += table[i][j];
        }
    std::printf("%s: %d messages, %d right (%.1f %%)\n", title, total, correct,
                total ? 100.0 * correct / total : 0.0);
    std::printf("  %-14s", "label \\ got");
    for (auto c : kCategories) std::printf(" %6.6s", std::string(c).c_str());
    std::printf(" %7s\n", "recall");
    for (std::size_t i = 0; i < table.size(); ++i) {
        int row = 0;
        for (int n : table[i]) row += n;
        if (row == 0) continue;
        std::printf("  %-14s", std::string(kCategories[i]).c_str());
        for (int n : table[i]) std::printf(" %6d", n);
        std::printf(" %6.1f%%\n", 100.0 * table[i][i] / row);
    }
}

// Classifies the whole set in one call. results[i] belongs to set[i] throughout.
void evaluate(const LocalEmailClassifier& classifier, const std::vector<Labelled>& set) {
    std::vector<EmailClassificationInput> inputs;
    for (const auto& l : set) inputs.push_back(l.input);
    const auto results = classifier.classify(inputs);
    std::map<std::string, int> tp, predicted, actual;
    // For each language, first counts correct answers and second counts all messages.
    std::map<std::string, std::pair<int, int>> by_lang;
    Confusion by_rules{}, by_model{};
    std::vector<bool> rule_decided;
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
        // Stored per message so the misclassified listing below can mark each one R or M.
        rule_decided.push_back(decided_by_rules(set[i].input));
        auto& table = rule_decided.back() ? by_rules : by_model;
        ++table[category_index(set[i].label)][category_index(got)];
    }
    std::printf("evaluation set: %zu messages, accuracy %.1f %% (%d correct)\n", set.size(),
                100.0 * correct / static_cast<double>(set.size()), correct);
    std::printf("%-14s %9s %9s %6s\n", "category", "precision", "recall", "count");
    for (auto c : kCategories) {
        const std::string k(c);
        // A category never predicted reports 0 precision instead of dividing by zero; recall does
        // the same for a category never labelled.
        const double precision = predicted[k] ? 100.0 * tp[k] / predicted[k] : 0.0;
        const double recall = actual[k] ? 100.0 * tp[k] / actual[k] : 0.0;
        std::printf("%-14s %8.1f%% %8.1f%% %6d\n", k.c_str(), precision, recall, actual[k]);
    }
    std::printf("by language:");
    for (const auto& [lang, counts] : by_lang) std::printf(" %s %d/%d", lang.c_str(), counts.first, counts.second);
    std::printf("\n");
    print_confusion("decided by the rules whatever the model says", by_rules);
    print_confusion("left to the model", by_model);
    std::printf("misclassified (R: by the rules, M: left to the model):\n");
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (results[i].category == set[i].label) continue;
        std::printf("  %c %-13s -> %-13s %s | %s\n", rule_decided[i] ? 'R' : 'M', set[i].label.c_str(),
                    results[i].category.c_str(), set[i].input.from_address.c_str(), set[i].input.subject.c_str());
    }
}

// Builds kStoredMessages messages by reusing the evaluation inputs in turn. With 400 labelled
// messages, message 400 takes input 0 again.
std::vector<MailSummary> stored_messages(const std::vector<Labelled>& set) {
    const Uuid account = Uuid::new_v4();
    const auto start = from_unix_seconds(1'700'000'000);
    std::vector<MailSummary> out;
    for (std::size_t i = 0; i < kStoredMessages; ++i) {
        const auto& source = set[i % set.size()].input;
        MailSummary m;
        m.account_id = account.to_string();
        m.mailbox = "INBOX";
        // UIDs start at 1, and the stable id is derived from account, mailbox and UID.
        m.uid = static_cast<std::int64_t>(i + 1);
        m.id = stable_message_id(account, m.mailbox, static_cast<std::uint32_t>(m.uid));
        // Each message is its own thread.
        m.thread_id = m.id;
        m.from_name = source.from_name;
        m.from_address = source.from_address;
        m.to_addresses = "me@example.org";
        // Distinct texts, so no two messages tokenize identically.
        m.subject = source.subject + " " + std::to_string(i);
        // The subject index and the i*7919 reference make every text unique, so no two messages
        // tokenize identically.
        m.body_text = source.body + "\n\nRef " + std::to_string(i * 7919);
        m.snippet = source.body.substr(0, 120);
        m.classification_signals = source.classification_signals;
        // Messages are received one minute apart from a fixed start.
        m.received_at = start + std::chrono::minutes(i);
        m.content_state = "complete";
        out.push_back(std::move(m));
    }
    return out;
}

// Times start at 1e9 so the first round's std::min always replaces them. tokens and written are
// overwritten by every round.
struct Speed {
    std::size_t tokens = 0;
    double tokenizer_s = 1e9, model_s = 1e9, store_s = 1e9;
    std::size_t written = 0;
};

// One timing round of one model; each figure keeps its best round.
void time_round(const LocalEmailClassifier& classifier, const std::vector<MailSummary>& messages,
                const std::vector<std::string>& texts, Speed& best) {
    // Tokenizer alone, in chunks of kClassifierBatchSize, counting every token id produced.
    auto t0 = Clock::now();
    std::size_t tokens = 0;
    for (std::size_t i = 0; i < texts.size(); i += kClassifierBatchSize) {
        std::vector<std::string> chunk(texts.begin() + static_cast<std::ptrdiff_t>(i),
                                       texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), i + kClassifierBatchSize)));
        for (const auto& e : classifier.tokenizer().encode_batch(chunk, true)) tokens += e.ids.size();
    }
    best.tokenizer_s = std::min(best.tokenizer_s, seconds_since(t0));
    best.tokens = tokens;
    t0 = Clock::now();
    // scores takes raw texts, so its time includes tokenization. That is why the report estimates
    // the model alone as model_s minus tokenizer_s.
    const auto scores = classifier.scores(texts);
    best.model_s = std::min(best.model_s, seconds_since(t0));
    if (scores.size() != messages.size()) throw Error("the model returned a wrong number of rows");

    // A new store each round, so every round classifies all messages from scratch instead of
    // finding them already done.
    char dir_template[] = "/tmp/pelso-bench-classifier-XXXXXX";
    if (!mkdtemp(dir_template)) throw Error("mkdtemp failed");
    const fs::path dir = dir_template;
    {
        auto store = Store::open(dir / "pelso.db");
        // Messages are loaded in chunks of 500 before t0 is set, so loading is not part of the
        // store timing.
        for (std::size_t i = 0; i < messages.size(); i += 500)
            store.upsert_catalog_messages(std::vector<MailSummary>(
                messages.begin() + static_cast<std::ptrdiff_t>(i),
                messages.begin() + static_cast<std::ptrdiff_t>(std::min(messages.size(), i + 500))));
        const std::string owner = Uuid::new_v4().to_string();
        std::size_t written = 0;
        t0 = Clock::now();
        // The revision is claimed once before the loop and again before each batch, so every batch
        // is written while the claim is held.
        store.claim_classification_revision(owner, classifier.revision());
        while (true) {
            // The loop ends only when this query returns nothing, so each written batch must drop
            // out of it.
            auto batch = store.messages_for_model_classification_batch(kClassificationBatchSize);
            if (batch.empty()) break;
            store.claim_classification_revision(owner, classifier.revision());
            written += run_classification_batch(store, classifier, owner, batch, "rerun");
        }
        store.release_classification_revision(owner);
        best.store_s = std::min(best.store_s, seconds_since(t0));
        best.written = written;
    }
    // Removed after the block closes the store.
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // The first model is the one given, or the bundled classifier. Its figures are the
        // baseline for the comparisons printed later.
        std::vector<fs::path> model_dirs{argc > 1 ? fs::path(argv[1]) : fs::path(PELSO_CLASSIFIER_DIR)};
        const fs::path eval_path = argc > 2 ? fs::path(argv[2]) : fs::path(PELSO_BENCH_DIR) / "data/classifier_eval.jsonl";
        for (int i = 3; i < argc; ++i) model_dirs.emplace_back(argv[i]);
        const auto set = read_eval(eval_path);

        std::vector<LocalEmailClassifier> classifiers;
        for (const auto& model_dir : model_dirs) {
            auto load_start = Clock::now();
            // The runtime option of 1 gives one-thread timing.
            classifiers.push_back(LocalEmailClassifier::from_dir(model_dir, ClassifierRuntimeOptions{1}));
            std::printf("model %s (revision %.12s), loaded in %.0f ms\n", model_dir.c_str(),
                        classifiers.back().revision().c_str(), 1000 * seconds_since(load_start));
            evaluate(classifiers.back(), set);
            std::printf("\n");
        }

        const auto messages = stored_messages(set);
        std::vector<std::string> texts;
        for (const auto& m : messages) texts.push_back(email_text(input_from_message(m, false)));
        // Five alternating rounds only when models are compared. With one model a single round is
        // enough.
        const int rounds = classifiers.size() > 1 ? 5 : 1;
        std::vector<Speed> speeds(classifiers.size());
        for (int round = 0; round < rounds; ++round)
            for (std::size_t i = 0; i < classifiers.size(); ++i) time_round(classifiers[i], messages, texts, speeds[i]);

        const double n = static_cast<double>(messages.size());
        for (std::size_t i = 0; i < classifiers.size(); ++i) {
            const auto& s = speeds[i];
            std::printf("speed of %s, one thread, %zu messages (%zu tokens, %.0f per message%s):\n",
                        model_dirs[i].c_str(), messages.size(), s.tokens, static_cast<double>(s.tokens) / n,
                        rounds > 1 ? ", best of 5 alternating rounds" : "");
            std::printf("  tokenizer alone           %8.0f messages/s\n", n / s.tokenizer_s);
            std::printf("  tokenizer and model       %8.0f messages/s (model alone about %.0f messages/s)\n",
                        n / s.model_s, n / std::max(1e-9, s.model_s - s.tokenizer_s));
            std::printf("  stored, classified, written %6.0f messages/s (%zu written in %.2f s)\n", n / s.store_s,
                        s.written, s.store_s);
            // Positive means this model is faster than the first. For example, 2.0 s for the first
            // against 1.6 s here gives +25 %.
            if (i > 0)
                std::printf("  against %s: tokenizer and model %+.1f %%, stored, classified, written %+.1f %%\n",
                            model_dirs[0].c_str(), 100.0 * (speeds[0].model_s / s.model_s - 1.0),
                            100.0 * (speeds[0].store_s / s.store_s - 1.0));
            // The exit status fails as soon as a model wrote fewer rows than there are messages.
            // Models after it are then not reported.
            if (s.written != messages.size()) return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_classifier: %s\n", e.what());
        return 1;
    }
}
