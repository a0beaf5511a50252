// The store's side of a first sync of one INBOX, in the order the synchronisation calls it: the inventory
// staged in pages, the catalogue records saved in batches (newest first), the finalize and the threading
// pass; then the store's side of a repeated sync of the unchanged mailbox. Prints the wall and CPU time of
// each phase (CPU time is steadier on a shared machine).
//
// Usage: bench_first_sync_store [MESSAGES] [ROUNDS]   (defaults 30000 and 3; each round uses a fresh store)

#include "bench_account_store.hpp"
#include "pelso/storage/threading.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace pelso;
using Clock = std::chrono::steady_clock;

namespace {

// The sizes the synchronisation uses: inventory pages, and records per saved batch.
constexpr std::size_t kInventoryPage = 500;
constexpr std::size_t kSaveBatch = 500;
constexpr std::uint32_t kContacts = 400;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Phase {
    double wall = 0;
    double cpu = 0;
};

template <typename F>
Phase timed(F&& f) {
    const auto start = Clock::now();
    const double cpu = thread_cpu_seconds();
    f();
    return {std::chrono::duration<double>(Clock::now() - start).count(), thread_cpu_seconds() - cpu};
}

// An INBOX of the benchmark's generated mail: UIDs follow arrival, a third are replies by headers, a few
// have a reply subject only.
std::vector<MailSummary> generate(const Uuid& account, std::uint32_t count, std::mt19937& rng) {
    std::vector<MailSummary> out;
    out.reserve(count);
    const auto start = from_unix_seconds(1'600'000'000);
    for (std::uint32_t i = 0; i < count; ++i) {
        MailSummary m;
        m.mailbox = "INBOX";
        m.uid = i + 1;
        m.account_id = account.to_string();
        m.id = stable_message_id(account, m.mailbox, i + 1);
        m.message_id = "<msg" + std::to_string(i) + "@bench.example>";
        m.subject = "Topic " + std::to_string(100 + rng() % 9900);
        // A reply cites its parent, one of the last 200 messages; the answer to a reply starts no new
        // thread, so its key changes once the thread's first message is known.
        if (i > 0 && rng() % 10 < 3) {
            const std::uint32_t parent = i - 1 - rng() % std::min<std::uint32_t>(i, 200);
            m.in_reply_to = "<msg" + std::to_string(parent) + "@bench.example>";
            m.reference_ids = m.in_reply_to;
            m.subject = "Re: " + m.subject;
        } else if (rng() % 50 == 0) {
            m.subject = "Re: Topic " + std::to_string(100 + rng() % 9900);
        }
        m.thread_id = thread_key_of(m.reference_ids, m.in_reply_to, m.message_id, m.id);
        m.from_name = "Person";
        m.from_address = "person" + std::to_string(rng() % kContacts) + "@bench.example";
        m.to_addresses = "me@bench.example";
        // About 35 minutes apart, with up to an hour of jitter: dates and UIDs are not in the same order.
        m.received_at = start + std::chrono::seconds(static_cast<std::int64_t>(i) * 2100 + rng() % 3600);
        bench::fill_generated_record(m, i, rng);
        out.push_back(std::move(m));
    }
    return out;
}

std::map<std::string, Phase> one_round(std::uint32_t count) {
    std::map<std::string, Phase> phases;
    {
        bench::AccountStore fixture;
        const Store& store = fixture.store();
        const Uuid& account = fixture.account();
        std::mt19937 rng(20240301);
        const auto records = generate(account, count, rng);
        std::vector<StagedSnapshotItem> inventory;
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            inventory.push_back({static_cast<std::uint32_t>(it->uid), it->is_read, it->is_flagged});

        auto sync = [&](const char* label, bool save) {
            std::string generation;
            phases[std::string(label) + " stage"] = timed([&] {
                generation = store.begin_mailbox_snapshot(account, "INBOX", "INBOX", 1, count, count + 1, 4242);
                for (std::size_t i = 0; i < inventory.size(); i += kInventoryPage)
                    store.stage_mailbox_snapshot_page(
                        account, "INBOX", generation,
                        {inventory.begin() + static_cast<std::ptrdiff_t>(i),
                         inventory.begin() + static_cast<std::ptrdiff_t>(std::min(inventory.size(), i + kInventoryPage))});
            });
            if (save)
                phases[std::string(label) + " save"] = timed([&] {
                    for (std::size_t end = records.size(); end > 0;) {
                        const std::size_t begin = end > kSaveBatch ? end - kSaveBatch : 0;
                        store.upsert_catalog_messages({records.begin() + static_cast<std::ptrdiff_t>(begin),
                                                       records.begin() + static_cast<std::ptrdiff_t>(end)});
                        end = begin;
                    }
                });
            phases[std::string(label) + " finalize"] = timed([&] {
                finalize_mailbox_snapshot_inner(store, account, "INBOX", generation, SnapshotReplacementMode::None,
                                                SnapshotHighestUid::LargestStaged(), true);
            });
            if (save) phases[std::string(label) + " threads"] = timed([&] { store.finish_threading_backfill(account); });
        };
        sync("first", true);
        sync("repeated", false);
    }
    return phases;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t count = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 30000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    try {
        std::map<std::string, std::vector<Phase>> all;
        for (int r = 0; r < rounds; ++r)
            for (const auto& [name, phase] : one_round(count)) all[name].push_back(phase);
        std::printf("%u messages, %d rounds: median wall ms / median CPU ms\n", count, rounds);
        for (auto& [name, list] : all) {
            std::vector<double> wall, cpu;
            for (const auto& p : list) wall.push_back(p.wall * 1000), cpu.push_back(p.cpu * 1000);
            std::sort(wall.begin(), wall.end());
            std::sort(cpu.begin(), cpu.end());
            std::printf("  %-20s %8.1f %8.1f\n", name.c_str(), wall[wall.size() / 2], cpu[cpu.size() / 2]);
        }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak RSS: %.1f MiB\n", usage.ru_maxrss / 1024.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
