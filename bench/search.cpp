// Fills a store with generated messages and prints the latency of typical local searches (median and
// 95th percentile over repeated runs) and the size of the database.
//
// Usage: bench_search [messages] [runs]   (defaults: 100000 messages, 40 runs per search)

#include "pelso/storage/store.hpp"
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

// Used when the matching command-line argument is absent.
constexpr int kDefaultMessages = 100'000;
constexpr int kDefaultRuns = 40;
// measure() runs each search this many times and throws the results away, so one-time first-run
// costs stay out of the timed figures.
constexpr int kWarmupRuns = 3;
// The Words constructor keeps drawing until it has this many distinct words, so the value must
// stay below the number of distinct spellings that 2 to 4 of the 20 syllables can form.
constexpr int kVocabulary = 5'000;
constexpr int kSenders = 3'000;

// Pronounceable words, drawn with a Zipf-like skew so a few are common and most are rare.
class Words {
public:
    explicit Words(std::mt19937& rng) : rng_(rng) {
        static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "zi", "pra", "gle", "dor",
                                          "fin", "bel", "qua", "ster", "mon", "rik", "tal", "wen"};
        // Both bounds are inclusive: pick covers the 20 syllables and len gives 2, 3 or 4
        // syllables per word.
        std::uniform_int_distribution<int> pick(0, 19), len(2, 4);
        while (static_cast<int>(words_.size()) < kVocabulary) {
            std::string w;
            for (int i = len(rng_); i > 0; --i) w += syllables[pick(rng_)];
            // A linear search rejects repeats, so each rank names exactly one word.
            if (std::find(words_.begin(), words_.end(), w) == words_.end()) words_.push_back(w);
        }
        std::vector<double> weights;
        // Rank r (0-based) gets weight 1/(r+1), and discrete_distribution divides by their sum
        // (about 9.09 for 5,000 words). Rank 0 therefore comes up about 11% of the time, rank 20
        // about 0.52% and rank 300 about 0.037%.
        for (int i = 1; i <= kVocabulary; ++i) weights.push_back(1.0 / i);
        zipf_ = std::discrete_distribution<int>(weights.begin(), weights.end());
    }
    // The returned reference stays valid because words_ is never changed after construction.
    const std::string& word() { return words_[zipf_(rng_)]; }
    // The rank must be below kVocabulary; it is not checked.
    const std::string& at(int rank) const { return words_[rank]; }
    // Draws a word count uniformly in [min, max] and joins that many Zipf-drawn words with single
    // spaces.
    std::string text(int min, int max) {
        std::uniform_int_distribution<int> n(min, max);
        std::string out;
        for (int i = n(rng_); i > 0; --i) {
            if (!out.empty()) out += ' ';
            out += word();
        }
        return out;
    }

private:
    // The engine is shared with fill(), so it must outlive this object. Every draw here also
    // shifts the draws fill() sees.
    std::mt19937& rng_;
    std::vector<std::string> words_;
    std::discrete_distribution<int> zipf_;
};

// Inserts rows with a raw prepared statement on a pooled connection, inside one transaction that
// commits only after the last row.
void fill(Store& store, const Uuid& account, int count, std::mt19937& rng, Words& words) {
    const std::string acct = account.to_string();
    std::uniform_int_distribution<int> percent(0, 99), sender(0, kSenders - 1);
    // The offset covers three 365-day years from the fixed start.
    std::uniform_int_distribution<std::int64_t> second(0, 3LL * 365 * 24 * 3600);
    const Timestamp start = std::chrono::sys_days{std::chrono::year{2022} / 1 / 1};
    auto conn = store_pool(store).acquire();
    // An immediate transaction takes the write lock at once, and the fill pays for one commit
    // instead of one per row.
    db::Transaction tx(*conn, db::Transaction::Kind::Immediate);
    auto insert = conn->prepare(
        "INSERT INTO messages(id, account_id, mailbox, uid, message_id, thread_id, subject, from_name, from_address, "
        "to_addresses, received_at, snippet, body_text, is_read, is_flagged, category, content_state) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?, ?, 'complete')");
    // percent % 5 over the uniform range 0..99 gives each category exactly 20 values, so each gets
    // 20% of messages.
    static const char* categories[] = {"people", "transactions", "notifications", "newsletters", "other"};
    for (int i = 1; i <= count; ++i) {
        int p = percent(rng);
        // The shares are 70% INBOX, 15% Archive, 10% Sent, 3% Trash and 2% Spam. For example, p =
        // 84 lands in Archive and p = 97 in Trash.
        const char* mailbox = p < 70 ? "INBOX" : p < 85 ? "Archive" : p < 95 ? "Sent" : p < 98 ? "Trash" : "Spam";
        int s = sender(rng);
        // i is also the uid and is unique across all mailboxes, so ids never collide.
        std::string id = acct + ":" + mailbox + ":" + std::to_string(i);
        std::string message_id = "msg" + std::to_string(i) + "@bench.example";
        // Roughly three messages per thread.
        std::string thread = "thread" + std::to_string(i / 3) + "@bench.example";
        // Resetting lets the one compiled statement be bound again for every row.
        insert.reset();
        // The 15 values match the 15 placeholders. is_read is true for about 80% of rows and
        // is_flagged for about 2%.
        insert.bind_all(id, acct, mailbox, i, "<" + message_id + ">", thread, words.text(3, 8),
                        "Sender " + std::to_string(s), "user" + std::to_string(s) + "@example.org",
                        "me@example.com", format_store_time(start + std::chrono::seconds(second(rng))),
                        words.text(15, 30), percent(rng) < 80, percent(rng) < 2, categories[percent(rng) % 5]);
        insert.run();
    }
    tx.commit();
}

// rows is the result count of the last timed run.
struct Figures {
    double median_ms;
    double p95_ms;
    size_t rows;
};

Figures measure(int runs, const std::function<size_t()>& search) {
    for (int i = 0; i < kWarmupRuns; ++i) search();
    std::vector<double> ms;
    size_t rows = 0;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        rows = search();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // Nearest-rank index round(q·(n−1)), clamped to the last element. With 40 runs the median is
    // ms[20] (19.5 rounds up) and p95 is ms[37] (37.05 rounds down). With a single run both are
    // that run.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95), rows};
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for non-numeric text, which the check below rejects.
    const int count = argc > 1 ? std::atoi(argv[1]) : kDefaultMessages;
    const int runs = argc > 2 ? std::atoi(argv[2]) : kDefaultRuns;
    if (count < 1 || runs < 1) {
        std::fprintf(stderr, "usage: bench_search [messages] [runs]\n");
        return 2;
    }
    // A random UUID in the name keeps concurrent runs from sharing a directory.
    auto dir = std::filesystem::temp_directory_path() / ("pelso-bench-search-" + Uuid::new_v4().to_string());
    int status = 0;
    try {
        Store store = Store::open(dir / "pelso.db");
        // The fixed seed makes the vocabulary and generated mail repeat from one run to the next.
        std::mt19937 rng(42);
        Words words(rng);
        Uuid account = Uuid::new_v4();
        {
            // The messages' account_id refers to this row. The inner scope gives the connection
            // back before fill() acquires one.
            auto conn = store_pool(store).acquire();
            conn->prepare("INSERT INTO accounts(id, email, data, created_at) VALUES (?, 'bench@example.com', '{}', ?)")
                .bind_all(account.to_string(), format_store_time(now_utc()))
                .run();
        }
        auto t0 = Clock::now();
        fill(store, account, count, rng, words);
        double fill_s = std::chrono::duration<double>(Clock::now() - t0).count();
        {
            auto conn = store_pool(store).acquire();
            // TRUNCATE copies the write-ahead log into the main file and empties it, so the size
            // below reflects stored data rather than pending log.
            conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        std::uintmax_t size = 0;
        // The WAL file is still counted, since it may be absent or not empty.
        for (const char* name : {"pelso.db", "pelso.db-wal"})
            if (std::filesystem::exists(dir / name)) size += std::filesystem::file_size(dir / name);

        auto query = [](std::string text) {
            SearchQuery q;
            q.text = std::move(text);
            return q;
        };
        // Ranks 20 and 300 give a frequent word (about 0.52% of draws) and a rarer one (about
        // 0.037%).
        const std::string common = words.at(20), rarer = words.at(300);
        SearchQuery one_word = query(common);
        SearchQuery two_words = query(common + " " + words.at(40));
        SearchQuery sender = query("");
        sender.from = "user42@";
        SearchQuery unread = query("");
        unread.unread_only = true;
        SearchQuery second_page = query(rarer);
        // The first page is fetched once to take its last row as the cursor. If it is empty, the
        // cursor stays unset and "second page" times a first page.
        auto first = store.search(second_page);
        if (!first.empty()) second_page.cursor = MailCursor{first.back().received_at, first.back().id};

        struct Case {
            const char* name;
            SearchQuery q;
        } cases[] = {
            {"one word", one_word},
            {"two words", two_words},
            {"a sender", sender},
            {"unread only", unread},
            {"second page", second_page},
        };
        std::printf("messages: %d (filled in %.1f s)\n", count, fill_s);
        std::printf("database size: %.1f MiB\n", static_cast<double>(size) / (1024.0 * 1024.0));
        std::printf("%-12s %10s %10s %6s\n", "search", "median ms", "p95 ms", "rows");
        for (const auto& c : cases) {
            // The row count printed is the size of the final timed run's result.
            auto f = measure(runs, [&] { return store.search(c.q).size(); });
            std::printf("%-12s %10.2f %10.2f %6zu\n", c.name, f.median_ms, f.p95_ms, f.rows);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_search: %s\n", e.what());
        status = 1;
    }
    // The error_code overload keeps a failed cleanup from throwing. The Store closed at the end of
    // the try block, before this removal.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
