// The desktop's reading commands on a generated store, each beside the same query through `pelso search`,
// in one run: the conversation list's first page, a word search, and the content of a stored message (from
// the body cache and from a starred copy). Prints the median and 95th percentile of each.
//
// Also the desktop page's parts (matching rows, conversations, JSON value and text) and the smart inbox.
// Usage: bench_reading [messages] [runs]   (defaults: 200000 messages, 20 runs)
// `pelso search` is timed twice: the library call behind it (Store::search) and the whole program.

#include "pelso/async/runtime.hpp"
#include "pelso/mail/operations/message_content.hpp"
#include "pelso/provider/provider.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/storage/search.hpp"
#include "pelso/support/json.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/uuid.hpp"
#include "storage/store_internal.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace pelso;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDefaultMessages = 200'000;
constexpr int kDefaultRuns = 20;
constexpr int kVocabulary = 5'000;
constexpr int kSenders = 3'000;

// Builds kVocabulary distinct words of 2–4 syllables; duplicates are drawn again, and the linear
// find makes this quadratic in the vocabulary size.
std::vector<std::string> vocabulary(std::mt19937& rng) {
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "zi", "pra",
                                      "gle", "dor", "fin", "bel", "qua", "ster", "mon", "rik", "tal", "wen"};
    // 0..19 covers exactly the 20 syllables.
    std::uniform_int_distribution<int> pick(0, 19), len(2, 4);
    std::vector<std::string> words;
    while (static_cast<int>(words.size()) < kVocabulary) {
        std::string w;
        for (int i = len(rng); i > 0; --i) w += syllables[pick(rng)];
        if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    }
    return words;
}

void fill(Store& store, const Account& account, int count, std::mt19937& rng, const std::vector<std::string>& words) {
    const std::string acct = account.id.to_string();
    std::vector<double> weights;
    // Weight 1/rank makes low indices common: word 0 is drawn twice as often as word 1, and word
    // 20 (the search word in main) has weight 1/21.
    for (int i = 1; i <= kVocabulary; ++i) weights.push_back(1.0 / i);
    std::discrete_distribution<int> zipf(weights.begin(), weights.end());
    // Joins between min and max words, each drawn by that weighting.
    auto text = [&](int min, int max) {
        std::string out;
        for (int i = std::uniform_int_distribution<int>(min, max)(rng); i > 0; --i) {
            if (!out.empty()) out += ' ';
            out += words[zipf(rng)];
        }
        return out;
    };
    std::uniform_int_distribution<int> percent(0, 99), sender(0, kSenders - 1);
    // Offsets span three 365-day years from start.
    std::uniform_int_distribution<std::int64_t> second(0, 3LL * 365 * 24 * 3600);
    const Timestamp start = std::chrono::sys_days{std::chrono::year{2022} / 1 / 1};
    static const char* categories[] = {"people", "transactions", "notifications", "newsletters", "other"};
    // Writes straight through the pool, bypassing the store's catalogue path, with every insert in
    // one immediate transaction committed once at the end.
    auto conn = store_pool(store).acquire();
    db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
    // Rows go in with an empty body and content_state 'headers_only'; only the two messages
    // prepared in main get stored content.
    auto insert = conn->prepare(
        "INSERT INTO messages(id, account_id, mailbox, uid, message_id, thread_id, subject, from_name, from_address, "
        "to_addresses, received_at, snippet, body_text, is_read, is_flagged, category, content_state) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?, ?, 'headers_only')");
    for (int i = 1; i <= count; ++i) {
        int p = percent(rng);
        // Mailbox shares: 70% INBOX, 15% Archive, 10% Sent, 3% Trash, 2% Spam.
        const char* mailbox = p < 70 ? "INBOX" : p < 85 ? "Archive" : p < 95 ? "Sent" : p < 98 ? "Trash" : "Spam";
        int s = sender(rng);
        // Roughly three messages per thread.
        insert.reset();
        // Thread ids come from i / 3, so since i starts at 1, thread0 holds messages 1–2 and
        // thread1 holds 3–5; 80% are read, 2% flagged.
        insert.bind_all(stable_message_id(account.id, mailbox, static_cast<std::uint32_t>(i)), acct, mailbox, i,
                        "<msg" + std::to_string(i) + "@bench.example>", "thread" + std::to_string(i / 3), text(3, 8),
                        "Sender " + std::to_string(s), "user" + std::to_string(s) + "@example.org", "me@example.com",
                        format_store_time(start + std::chrono::seconds(second(rng))), text(15, 30), percent(rng) < 80,
                        percent(rng) < 2, categories[percent(rng) % 5]);
        insert.run();
    }
    tx.commit();
}

struct Figures {
    double median_ms;
    double p95_ms;
    std::size_t rows;
};

Figures measure(int runs, const std::function<std::size_t()>& work) {
    // Two untimed warm-up calls before the measured runs.
    for (int i = 0; i < 2; ++i) work();
    std::vector<double> ms;
    std::size_t rows = 0;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        // The rows column reports the last run's result.
        rows = work();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // Nearest-rank index with rounding: for 20 runs the median is ms[10] (0.5·19 + 0.5 = 10) and
    // the 95th percentile ms[18]; with one run both are that run.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95), rows};
}

void print(const char* name, const char* how, const Figures& f) {
    std::printf("%-22s %-34s %10.2f %10.2f %6zu\n", name, how, f.median_ms, f.p95_ms, f.rows);
}

// Runs `pelso --data-dir DIR search ...` with its output discarded; 1 when it succeeded.
std::size_t pelso_search(const std::filesystem::path& dir, const std::string& arguments) {
    const std::string command = std::string("'") + PELSO_CLI_PATH + "' --data-dir '" + dir.string() + "' search " +
                                arguments + " > /dev/null 2>&1";
    return std::system(command.c_str()) == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument becomes 0 and is caught by the check below.
    const int count = argc > 1 ? std::atoi(argv[1]) : kDefaultMessages;
    const int runs = argc > 2 ? std::atoi(argv[2]) : kDefaultRuns;
    if (count < 10 || runs < 1) {
        std::fprintf(stderr, "usage: bench_reading [messages >= 10] [runs]\n");
        return 2;
    }
    // A fresh UUID per run keeps runs apart; the directory is removed at the end whether or not
    // the run succeeded.
    auto dir = std::filesystem::temp_directory_path() / ("pelso-bench-reading-" + Uuid::new_v4().to_string());
    int status = 0;
    try {
        Store store = Store::open(dir / "pelso.db");
        AccountDraft draft;
        draft.email = "bench@example.com";
        draft.imap_host = "127.0.0.1";
        draft.smtp_host = "127.0.0.1";
        Account account = std::move(draft).into_account(*provider::by_id("custom"));
        store.save_account(account);
        std::mt19937 rng(42);
        const auto words = vocabulary(rng);
        auto t0 = Clock::now();
        fill(store, account, count, rng, words);
        const double fill_s = std::chrono::duration<double>(Clock::now() - t0).count();

        // Two stored bodies: one in the body cache, one flagged message's starred copy.
        const std::string cached = stable_message_id(account.id, "INBOX", 1);
        const std::string starred = stable_message_id(account.id, "INBOX", 2);
        {
            auto conn = store_pool(store).acquire();
            // fill gives UIDs 1..count one each, so these updates touch a single row apiece,
            // forced into INBOX, unflagged and flagged.
            conn->prepare("UPDATE messages SET mailbox = 'INBOX', is_flagged = 0 WHERE uid = 1").run();
            conn->prepare("UPDATE messages SET mailbox = 'INBOX', is_flagged = 1 WHERE uid = 2").run();
            // The ids fill stored were derived from a randomly drawn mailbox; they are rewritten
            // to the INBOX form computed above so lookups by cached and starred find these rows.
            conn->prepare("UPDATE messages SET id = ? WHERE uid = 1").bind_all(cached).run();
            conn->prepare("UPDATE messages SET id = ? WHERE uid = 2").bind_all(starred).run();
            // Folds the write-ahead log into the database file before anything is timed.
            conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        std::string body;
        // 400 words from the 300 most common, with a full stop and newline after every twelfth
        // word (i % 12 == 11).
        for (int i = 0; i < 400; ++i) body += words[static_cast<std::size_t>(i % 300)] + (i % 12 == 11 ? ".\n" : " ");
        Attachment file{cached + ":mime-v1:2", cached, "report.pdf", "application/pdf", 48213, false,
                        AttachmentPresentation::Downloadable, false};
        store.cache_message_content(cached, CachedMessageContent{body, "<p>" + body + "</p>", std::nullopt, {file}},
                                    false);
        // The same attachment record is reused for the starred copy, pointed at that message.
        file.message_id = starred;
        store.cache_starred_message_content(starred, CachedMessageContent{body, "<p>" + body + "</p>", std::nullopt, {file}});

        async::Runtime runtime(async::Runtime::Options{2, 2});
        mail::MailService service(store);
        mail::AccountOperationLocks locks;
        auto content = [&](const std::string& id) {
            auto c = runtime.block_on(mail::load_message_content(store, service, locks, id));
            // Counts attachments plus one for a non-empty text body, so both stored messages
            // should report 2.
            return c.attachments.size() + (c.body_text.empty() ? 0 : 1);
        };

        SearchQuery first_page;
        first_page.account_ids = {account.id};
        // Word 20 has weight 1/21, so it occurs often without being the most common word.
        const std::string word = words[20];
        SearchQuery word_search = first_page;
        word_search.text = word;

        std::printf("messages: %d (filled in %.1f s), %d runs each\n", count, fill_s, runs);
        std::printf("%-22s %-34s %10s %10s %6s\n", "query", "through", "median ms", "p95 ms", "rows");
        print("first page (100)", "desktop search",
              measure(runs, [&] { return store.search_conversation_page(first_page).conversations.size(); }));
        // Where the desktop's page goes: the matching rows, the conversations around them, the answer's
        // JSON value and its text.
        {
            SearchQuery q = first_page;
            q.limit = 101;
            print("", "desktop: matches only", measure(runs, [&] { return store.search_conversation_matches(q).size(); }));
            // Matches and keys are computed once outside timing, so the hydrate line measures
            // hydration alone.
            auto rows = store.search_conversation_matches(q);
            std::vector<ThreadKey> keys;
            for (auto& r : rows) keys.emplace_back(r.account_id, r.thread_id);
            print("", "desktop: hydrate only",
                  measure(runs, [&] { return store.hydrate_conversations_by_keys(keys, std::string("INBOX")).size(); }));
            auto page = store.search_conversation_page(first_page);
            // The page and its JSON value are built once up front, so to_json and dump are timed
            // separately.
            print("", "desktop: to_json only", measure(runs, [&] { return to_json(page).size(); }));
            auto j = to_json(page);
            print("", "desktop: dump only", measure(runs, [&] { return json::dump(j).size(); }));
            std::printf("%-22s %-34s %10zu bytes\n", "", "desktop: the page's answer", json::dump(j).size());
        }
        // The whole desktop path at once: search, JSON value and text.
        print("", "desktop search + JSON answer", measure(runs, [&] {
                  return json::dump(to_json(store.search_conversation_page(first_page))).empty() ? 0 : 1;
              }));
        {
            SmartInboxQuery smart;
            smart.account_ids = {account.id};
            smart.limit = 3;
            print("", "smart inbox", measure(runs, [&] { return store.search_smart_inbox(smart).size(); }));
        }
        print("", "pelso search: Store::search", measure(runs, [&] { return store.search(first_page).size(); }));
        // "''" gives the program an empty search argument; this line includes process start-up and
        // opening the store.
        print("", "pelso search: the program", measure(runs, [&] { return pelso_search(dir, "''"); }));
        print(("word \"" + word + "\"").c_str(), "desktop search",
              measure(runs, [&] { return store.search_conversation_page(word_search).conversations.size(); }));
        print("", "pelso search: Store::search", measure(runs, [&] { return store.search(word_search).size(); }));
        // Words are lowercase syllables without spaces, so the shell passes each as one argument.
        print("", "pelso search: the program", measure(runs, [&] { return pelso_search(dir, word); }));
        print("message content", "desktop message_content (cache)", measure(runs, [&] { return content(cached); }));
        print("", "desktop message_content (starred)", measure(runs, [&] { return content(starred); }));
        print("", "pelso search --limit 1: the program",
              measure(runs, [&] { return pelso_search(dir, "--limit 1 " + word); }));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_reading: %s\n", e.what());
        status = 1;
    }
    // The error_code overload keeps a failed removal from throwing past the already-chosen status.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
