// Saves generated catalogue records in sync-sized batches, rebuilds the account's threads and publishes
// a snapshot of its INBOX, printing the rate of each phase and the peak resident memory.

#include "bench_account_store.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace pelso;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kRecords = 100'000;
// The synchronisation service fetches and stages at most this many messages per range.
constexpr std::size_t kBatch = 500;
constexpr std::uint32_t kContacts = 400;

// Steady clock, so changes to the system time during a phase do not distort the printed rates.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_kib() {
    rusage usage{};
    // ru_maxrss is the peak over the whole process so far, which includes the generated record
    // vector, and on Linux it is in KiB, hence the division by 1024 in main.
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Mailbox mix of a typical account: mostly INBOX, then Archive and Sent. About a third of the messages
// answer an earlier one with proper headers, and some answer only by subject.
std::vector<MailSummary> generate(const Uuid& account, std::mt19937& rng) {
    std::vector<MailSummary> out;
    out.reserve(kRecords);
    const auto start = from_unix_seconds(1'600'000'000);
    // Each mailbox keeps its own counter, so every mailbox's UIDs run 1, 2, 3… without gaps; the
    // snapshot below relies on this when it drops every UID divisible by ten.
    std::uint32_t inbox_uid = 0, archive_uid = 0, sent_uid = 0;
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        MailSummary m;
        // Buckets of the 0..99 draw: 0–79 INBOX (80%), 80–91 Archive (12%), 92–99 Sent (8%).
        auto pick = rng() % 100;
        if (pick < 80) {
            m.mailbox = "INBOX";
            m.uid = ++inbox_uid;
        } else if (pick < 92) {
            m.mailbox = "Archive";
            m.uid = ++archive_uid;
        } else {
            m.mailbox = "Sent";
            m.uid = ++sent_uid;
        }
        m.account_id = account.to_string();
        m.id = stable_message_id(account, m.mailbox, static_cast<std::uint32_t>(m.uid));
        // Each record starts as its own thread; the thread rebuild in main is what groups them.
        m.thread_id = m.id;
        // Message-IDs are keyed by the record index, so a reply can name any earlier record by its
        // index alone.
        m.message_id = "<msg" + std::to_string(i) + "@bench.example>";
        // Three consecutive records share a topic, e.g. records 0, 1 and 2 are all "Topic 0".
        std::uint32_t topic = i / 3;
        auto kind = rng() % 10;
        // Draws 0–2 (30%) make a header-linked reply; record 0 can't reply, so with such a draw it
        // falls through to a plain subject.
        if (i > 0 && kind < 3) {
            // The parent lies within the last 50 records, in [i - min(i,50), i-1]; e.g. i = 10
            // gives 0..9. The i > 0 guard also keeps the modulus from being zero.
            std::uint32_t parent = i - 1 - rng() % std::min<std::uint32_t>(i, 50);
            m.in_reply_to = "<msg" + std::to_string(parent) + "@bench.example>";
            // References start with record parent/2, which is never later than the parent and so
            // always exists, then repeat In-Reply-To.
            m.reference_ids = "<msg" + std::to_string(parent / 2) + "@bench.example> " + *m.in_reply_to;
            m.subject = "Re: Topic " + std::to_string(parent / 3);
        } else if (kind == 3) {
            // Subject-only reply: no linking headers, just "Re:" on the topic five back, e.g. i =
            // 30 (topic 10) gets "Re: Topic 5"; topics 0–5 reuse their own number.
            m.subject = "Re: Topic " + std::to_string(topic > 5 ? topic - 5 : topic);
        } else {
            m.subject = "Topic " + std::to_string(topic);
        }
        // A contact is drawn for every record, Sent included, so the random sequence does not
        // depend on the mailbox.
        auto contact = "person" + std::to_string(rng() % kContacts) + "@bench.example";
        m.from_name = "Person";
        m.from_address = m.mailbox == "Sent" ? "me@bench.example" : contact;
        m.to_addresses = m.mailbox == "Sent" ? contact : "me@bench.example";
        // Seven minutes per index, so arrival order matches generation order.
        m.received_at = start + std::chrono::minutes(i * 7);
        bench::fill_generated_record(m, i, rng);
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace

int main() {
    int status = 0;
    try {
        bench::AccountStore fixture;
        const Store& store = fixture.store();
        const Uuid& account = fixture.account();
        // Fixed seed: every run saves the same records.
        std::mt19937 rng(20240301);
        auto records = generate(account, rng);
        std::printf("records: %u in batches of %zu\n", kRecords, kBatch);

        auto t = Clock::now();
        // 100,000 records in slices of 500 is exactly 200 upsert calls; std::min trims a shorter
        // last slice when the sizes don't divide.
        for (std::size_t i = 0; i < records.size(); i += kBatch)
            store.upsert_catalog_messages(std::vector<MailSummary>(
                records.begin() + static_cast<std::ptrdiff_t>(i),
                records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), i + kBatch))));
        double save = seconds_since(t);
        std::printf("catalogue save: %.2f s, %.0f records/s\n", save, kRecords / save);

        t = Clock::now();
        store.rebuild_threads_for_account(account.to_string());
        double rebuild = seconds_since(t);
        std::printf("thread rebuild: %.2f s, %.0f rows/s\n", rebuild, kRecords / rebuild);
        t = Clock::now();
        // Second rebuild on unchanged data, timed on its own to show the cost when there is
        // nothing to regroup.
        store.rebuild_threads_for_account(account.to_string());
        std::printf("thread rebuild, nothing changed: %.2f s\n", seconds_since(t));

        // Snapshot of INBOX: the server lost every tenth message and changed some flags.
        std::vector<StagedSnapshotItem> inventory;
        std::uint32_t inbox_total = 0;
        for (const auto& m : records) {
            if (m.mailbox != "INBOX") continue;
            ++inbox_total;
            // Skips every INBOX UID divisible by 10 (10, 20, …), so finalize has those rows to
            // delete.
            if (m.uid % 10 == 0) continue;
            // The middle field is false only for UIDs divisible by 7, e.g. 63 is staged with false
            // while 70 is not staged at all.
            inventory.push_back({static_cast<std::uint32_t>(m.uid), m.uid % 7 != 0, m.is_flagged});
        }
        t = Clock::now();
        // The returned generation ties the staged pages and the finalize to this snapshot;
        // inbox_total + 1 is one past the highest INBOX UID, since those run 1..inbox_total.
        auto generation = store.begin_mailbox_snapshot(account, "INBOX", "INBOX", 1,
                                                       static_cast<std::uint32_t>(inventory.size()), inbox_total + 1,
                                                       424242);
        for (std::size_t i = 0; i < inventory.size(); i += kBatch)
            store.stage_mailbox_snapshot_page(
                account, "INBOX", generation,
                std::vector<StagedSnapshotItem>(
                    inventory.begin() + static_cast<std::ptrdiff_t>(i),
                    inventory.begin() + static_cast<std::ptrdiff_t>(std::min(inventory.size(), i + kBatch))));
        double stage = seconds_since(t);
        std::printf("snapshot staging: %zu UIDs, %.2f s, %.0f UIDs/s\n", inventory.size(), stage,
                    inventory.size() / stage);
        t = Clock::now();
        auto deleted = store.finalize_mailbox_snapshot(account, "INBOX", generation);
        double finalize = seconds_since(t);
        // Its rate divides by staged UIDs, not deleted rows, so it compares directly with the
        // staging line.
        std::printf("snapshot finalize (with thread rebuild): %llu rows deleted, %.2f s, %.0f UIDs/s\n",
                    static_cast<unsigned long long>(deleted), finalize, inventory.size() / finalize);
        std::printf("peak RSS: %.1f MiB\n", peak_rss_kib() / 1024.0);
    } catch (const std::exception& e) {
        // Any standard exception from setup or a phase ends the run with status 1 rather than
        // terminating.
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    return status;
}
