// The snapshot path: a mailbox's whole inventory staged as a generation, the messages the store lacks
// (or must read again) downloaded in round-robin batches, failures recorded for the next run, and each
// generation applied in one store transaction once the mailbox is proven unchanged.

#include "mail/sync/sync_run.hpp"
#include "storage/store_internal.hpp"

#include "pelso/mail/imap/framing.hpp"
#include "pelso/mail/imap/paging.hpp"
#include "pelso/mail/sync/catalog_rows.hpp"
#include "pelso/mail/mime/snippet.hpp"
#include "pelso/support/log.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace pelso::mail::sync_detail {

namespace {

std::vector<StagedSnapshotItem> staged_items(const std::vector<imap::MailboxSnapshotItem>& items) {
    std::vector<StagedSnapshotItem> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(StagedSnapshotItem{item.uid, item.is_read, item.is_flagged});
    return out;
}

// One downloaded message on its way to a catalogue row.
struct KeptEntry {
    std::uint32_t uid = 0;
    std::vector<std::string> lines;
    std::string header;
    std::optional<std::string> partial;
};

// The kept messages of one metadata command's answer. Their lines stay in the answer until a parsing
// task splits it per UID: the network side only frames the answer and sends the next command.
struct KeptAnswer {
    std::optional<imap::FetchAnswer> unsplit;
    std::vector<KeptEntry> entries;
};

std::string uid_list(const std::vector<MailboxSyncWork>& works) {
    std::string out = "[";
    bool first = true;
    for (const auto& work : works)
        for (auto uid : work.failed_uids) {
            if (!first) out += ", ";
            out += std::to_string(uid);
            first = false;
        }
    return out + "]";
}

// The end of the batch that starts at the work's next position.
std::size_t batch_end(const MailboxSyncWork& work, std::uint32_t batch_size) {
    const std::size_t pos = work.downloaded;
    const std::size_t size = work.download_uids.size();
    if (work.retry_uids.empty()) return std::min(size, pos + batch_size);
    // A retried failure goes alone, so one message the server cannot deliver takes no neighbour down.
    if (work.retry_uids.count(work.download_uids[pos])) return pos + 1;
    std::size_t end = pos;
    while (end < size && end - pos < batch_size && !work.retry_uids.count(work.download_uids[end])) ++end;
    return end;
}

}  // namespace

asio::awaitable<MailboxSyncWork> prepare_snapshot(SyncSession& session, Store store, imap::MailboxPlan plan,
                                                  imap::MailboxIdentity identity, bool state_exists,
                                                  bool uidvalidity_changed, bool condstore, bool rebuild,
                                                  std::optional<std::uint64_t> stored_modseq) {
    const auto account_id = session.account.id;
    MailboxSyncWork work;
    work.identity = identity;
    work.plan = plan;
    work.condstore = condstore;
    work.replace = rebuild || uidvalidity_changed;
    work.incremental = state_exists && !rebuild;
    if (work.replace && !uidvalidity_changed && !state_exists) {
        // A rebuild of a mailbox the store holds nothing of (a new account's first index) has nothing to
        // replace: its rows are written as a first sync writes them, not staged and copied over at the end,
        // and an interrupted one continues where it stopped.
        auto rebuilds_in_place = [&] {
            return store.mailbox_rebuilds_in_place(account_id, plan.mailbox, identity.uid_validity);
        };
        const bool in_place = co_await on_store(rebuilds_in_place);
        work.replace = !in_place;
    }

    auto begin_mailbox_snapshot = [&] {
        return store.begin_mailbox_snapshot(account_id, plan.mailbox, plan.remote_name, identity.uid_validity,
                                            identity.exists, identity.uid_next, identity.highest_modseq);
    };
    work.generation = co_await on_store(begin_mailbox_snapshot);
    // Sorted vectors rather than hash sets of every UID: on a mailbox of 200,000 messages each hash set
    // took about 8 MB, several were alive at once, and the freed nodes stayed in the process for the
    // rest of the run.
    std::vector<std::uint32_t> paged;
    {
        // Pages are staged while the next ones are fetched, and still reach the store in order. The fetch
        // does not wait for the store: the pages fetched while a staging runs are staged together after it
        // (one transaction for several pages where the store is the slower side).
        const auto executor = co_await asio::this_coro::executor;
        std::optional<async::Task<void>> staging;
        std::vector<StagedSnapshotItem> gathered;
        auto stage_gathered = [&] {
            auto items = std::make_shared<const std::vector<StagedSnapshotItem>>(std::move(gathered));
            gathered = {};
            staging = async::spawn(executor, on_store([store, account_id, mailbox = plan.mailbox,
                                                       generation = work.generation, items] {
                                       store.stage_mailbox_snapshot_page(account_id, mailbox, generation, *items);
                                   }));
        };
        std::exception_ptr failure;
        try {
            // Without CONDSTORE every sync reads the whole inventory: in one FETCH (the largest mailboxes
            // in a few), not in pages of 500.
            const auto page_size = condstore ? imap::kSnapshotPageSize : imap::kWholeInventoryPageSize;
            for (auto range : imap::mailbox_snapshot_page_ranges(identity.exists, page_size)) {
                auto items = staged_items(co_await imap::fetch_mailbox_snapshot_range(session.client, range, std::nullopt));
                for (const auto& item : items) paged.push_back(item.uid);
                gathered.insert(gathered.end(), items.begin(), items.end());
                if (staging) {
                    if (!staging->is_finished()) continue;
                    auto previous = std::move(*staging);
                    staging.reset();
                    co_await previous.join();
                }
                stage_gathered();
            }
            while (staging) {
                auto previous = std::move(*staging);
                staging.reset();
                co_await previous.join();
                if (!gathered.empty()) stage_gathered();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The staging task writes to the store: it may not outlive the run.
            if (staging) {
                try {
                    co_await staging->join();
                } catch (...) {
                }
            }
            std::rethrow_exception(failure);
        }
    }
    std::sort(paged.begin(), paged.end());
    const auto paged_distinct = static_cast<std::size_t>(std::unique(paged.begin(), paged.end()) - paged.begin());
    std::vector<std::uint32_t>().swap(paged);

    auto staged_mailbox_snapshot_uids = [&] {
        return store.staged_mailbox_snapshot_uids(account_id, plan.mailbox, work.generation);
    };
    work.staged_uids = co_await on_store(staged_mailbox_snapshot_uids);
    std::sort(work.staged_uids.begin(), work.staged_uids.end());
    check_staged_inventory(work.staged_uids.size(), paged_distinct, identity.exists);
    const auto is_staged = [&](std::uint32_t uid) {
        return std::binary_search(work.staged_uids.begin(), work.staged_uids.end(), uid);
    };

    // Messages refused for their size wait until the server's copy changes; the other recorded failures
    // still on the server are fetched alone, in a replacement as well.
    std::vector<std::uint32_t> parked;
    auto read_mailbox_sync_failure_uids_in_stage = [&] {
        return store.mailbox_sync_failure_uids_in_stage(account_id, plan.mailbox, kStageOversized);
    };
    const auto mailbox_sync_failure_uids_in_stage = co_await on_store(read_mailbox_sync_failure_uids_in_stage);
    for (auto uid : mailbox_sync_failure_uids_in_stage)
        if (is_staged(uid)) parked.push_back(uid);
    std::unordered_set<std::uint32_t> held(parked.begin(), parked.end());
    if (!parked.empty() && !rebuild) {
        const auto changed = co_await changed_oversized_uids(session.client, parked, stored_modseq, condstore);
        for (auto uid : changed) held.erase(uid);
    } else {
        held.clear();
    }
    std::vector<std::uint32_t> retries;
    auto read_mailbox_sync_failure_uids = [&] { return store.mailbox_sync_failure_uids(account_id, plan.mailbox); };
    const auto mailbox_sync_failure_uids = co_await on_store(read_mailbox_sync_failure_uids);
    for (auto uid : mailbox_sync_failure_uids)
        if (is_staged(uid) && !held.count(uid)) retries.push_back(uid);
    work.retry_uids.insert(retries.begin(), retries.end());

    if (work.replace) {
        auto staged_mailbox_snapshot_uids_without_replacement_outcome = [&] {
            return store.staged_mailbox_snapshot_uids_without_replacement_outcome(account_id, plan.mailbox,
                                                                                 work.generation);
        };
        work.download_uids = co_await on_store(staged_mailbox_snapshot_uids_without_replacement_outcome);
        co_return work;
    }
    // Still too large to read: not missing, only waiting.
    for (auto uid : held) work.held_uids.insert(uid);

    {
        auto mailbox_uids = [&] { return store.mailbox_uids(account_id, plan.mailbox); };
        const auto known = co_await on_store(mailbox_uids);
        if (!known.empty()) work.highest_known_uid = *known.rbegin();
        for (auto uid : imap::missing_uids_newest_first(work.staged_uids, known))
            if (!work.retry_uids.count(uid) && !held.count(uid)) work.download_uids.push_back(uid);
    }
    // The missing UIDs are distinct and descending; the few added after them are checked against them.
    const std::size_t missing = work.download_uids.size();
    std::unordered_set<std::uint32_t> added;
    auto add = [&](std::uint32_t uid) {
        const auto end = work.download_uids.begin() + static_cast<std::ptrdiff_t>(missing);
        if (std::binary_search(work.download_uids.begin(), end, uid, std::greater<>())) return;
        if (added.insert(uid).second) work.download_uids.push_back(uid);
    };
    auto read_mime_encoded_snippet_uids = [&] { return store.mime_encoded_snippet_uids(account_id, plan.mailbox); };
    const auto mime_encoded_snippet_uids = co_await on_store(read_mime_encoded_snippet_uids);
    for (auto uid : mime_encoded_snippet_uids)
        if (is_staged(uid)) add(uid);
    auto read_unscanned_recipient_header_uids = [&] {
        return store.unscanned_recipient_header_uids(account_id, plan.mailbox, kRecipientHeaderRescanLimit);
    };
    const auto unscanned_recipient_header_uids = co_await on_store(read_unscanned_recipient_header_uids);
    for (auto uid : unscanned_recipient_header_uids)
        if (is_staged(uid)) add(uid);
    for (auto uid : retries) add(uid);
    co_return work;
}

namespace {

// The downloaded bytes of a batch's messages, shared by the tasks that parse them only: they are freed
// as soon as the batch is parsed, while its rows may still wait for the store.
struct FetchedMessages {
    std::vector<KeptAnswer> answers;
    std::map<std::uint32_t, std::string> partials;
};

// A fetched batch on its way to the store: everything the finishing task needs, owned by it, so that
// the next batch can be fetched while this one is parsed and written.
struct FetchedBatch {
    explicit FetchedBatch(Store s) : store(std::move(s)) {}
    Store store;
    Uuid account_id;
    std::string mailbox;
    std::string family;
    std::string generation;
    bool replace = false;
    bool incremental = false;
    std::optional<std::uint32_t> highest_known_uid;
    std::size_t size = 0;
    // Moved to the parsing tasks when they start.
    FetchedMessages messages;
    // (uid, stage, text) of the fetch's failures and of the oversized messages.
    std::vector<std::tuple<std::uint32_t, std::string, std::string>> to_record;
    std::unordered_set<std::uint32_t> failed;
    // The batched fetch stopped early: the rows are written, then the run fails.
    bool stopped = false;
    SyncProgressCallback progress;
    std::uint64_t attempted = 0;
    std::uint64_t total = 0;
};

struct WrittenBatch {
    // Emptied once written, on the store's thread; `synced` keeps their count.
    std::vector<MailSummary> records;
    std::size_t synced = 0;
    std::vector<std::uint32_t> rejected;
    std::vector<MailSummary> new_messages;
    std::uint64_t attempted = 0;
};

void report_to(const SyncProgressCallback& progress, std::string_view phase, std::uint64_t completed,
               std::uint64_t total) {
    if (progress) progress(SyncProgress{std::string(phase), completed, total});
}

// Messages one parsing task takes; a batch is parsed by several tasks of the blocking pool at once.
constexpr std::size_t kParseChunkMessages = 50;

struct ParsedChunk {
    std::vector<MailSummary> records;
    std::vector<std::pair<std::uint32_t, std::string>> rejected;
};

ParsedChunk parse_chunk(const Uuid& account_id, const std::string& mailbox, std::vector<KeptAnswer>& answers) {
    ParsedChunk out;
    for (auto& answer : answers) {
        if (answer.unsplit) {
            // Each kept UID appears once in its answer: the first place of a UID asked twice took its literals.
            std::unordered_map<std::uint32_t, std::vector<std::string>> lines;
            for (auto& [uid, response] : imap::split_fetch_answer(*answer.unsplit))
                lines.try_emplace(uid, std::move(response.lines));
            answer.unsplit.reset();
            for (auto& entry : answer.entries)
                if (auto it = lines.find(entry.uid); it != lines.end()) entry.lines = std::move(it->second);
        }
        for (auto& entry : answer.entries) {
            if (!entry.partial) continue;
            try {
                out.records.push_back(mail::parse_catalog_message(account_id, mailbox, entry.uid, entry.lines,
                                                                  entry.header, mime::snippet_from_partial(*entry.partial)));
            } catch (...) {
                out.rejected.emplace_back(entry.uid, current_exception_as_error().message());
            }
        }
    }
    return out;
}

// A fetched batch whose parsing has begun: it is parsed as soon as it is fetched, while the group before
// it is still being written. The chunks share the batch, so it outlives whichever ends last.
struct ParsingBatch {
    std::shared_ptr<FetchedBatch> batch;
    std::vector<async::Task<ParsedChunk>> chunks;
};

ParsingBatch start_parsing(const asio::any_io_executor& executor, FetchedBatch fetched) {
    ParsingBatch out{std::make_shared<FetchedBatch>(std::move(fetched)), {}};
    FetchedMessages messages = std::move(out.batch->messages);
    for (auto& answer : messages.answers)
        for (auto& entry : answer.entries)
            if (auto partial = messages.partials.find(entry.uid); partial != messages.partials.end())
                entry.partial = std::move(partial->second);
    // Whole answers per task, about kParseChunkMessages messages each; a task owns what it parses.
    auto spawn_chunk = [&](std::vector<KeptAnswer> answers) {
        out.chunks.push_back(async::spawn(
            executor, async::run_blocking([answers = std::make_shared<std::vector<KeptAnswer>>(std::move(answers)),
                                           account_id = out.batch->account_id, mailbox = out.batch->mailbox] {
                return parse_chunk(account_id, mailbox, *answers);
            })));
    };
    std::vector<KeptAnswer> chunk;
    std::size_t in_chunk = 0;
    for (auto& answer : messages.answers) {
        in_chunk += answer.entries.size();
        chunk.push_back(std::move(answer));
        if (in_chunk < kParseChunkMessages) continue;
        spawn_chunk(std::move(chunk));
        chunk = {};
        in_chunk = 0;
    }
    if (in_chunk > 0) spawn_chunk(std::move(chunk));
    return out;
}

// Finishes the parsing of batches and writes them, in order: their records go to the store in one
// transaction per mailbox run of the group, and each batch's progress reports come out as they would for
// it alone.
asio::awaitable<std::vector<WrittenBatch>> parse_and_write(std::vector<ParsingBatch> parsing) {
    std::vector<WrittenBatch> out(parsing.size());
    std::vector<std::vector<std::pair<std::uint32_t, std::string>>> rejected(parsing.size());
    // The records are moved and freed by the blocking task, away from the thread that reads the network.
    std::vector<std::vector<ParsedChunk>> parsed_chunks(parsing.size());
    {
        // The chunks ran side by side; their results are joined in batch order, so records and failures
        // come out as a single pass would give them.
        std::exception_ptr failure;
        for (std::size_t b = 0; b < parsing.size(); ++b)
            for (auto& chunk : parsing[b].chunks) {
                // Every chunk is joined before anything is thrown.
                try {
                    auto parsed = co_await chunk.join();
                    if (failure) continue;
                    std::move(parsed.rejected.begin(), parsed.rejected.end(), std::back_inserter(rejected[b]));
                    parsed_chunks[b].push_back(std::move(parsed));
                } catch (...) {
                    if (!failure) failure = std::current_exception();
                }
            }
        if (failure) std::rethrow_exception(failure);
    }
    std::vector<FetchedBatch> group;
    group.reserve(parsing.size());
    for (auto& p : parsing) group.push_back(std::move(*p.batch));
    for (std::size_t b = 0; b < group.size(); ++b)
        for (auto& [uid, text] : rejected[b]) {
            report_rejected_message(group[b].mailbox, uid, text);
            group[b].to_record.emplace_back(uid, std::string(kStageMetadata), text);
            group[b].failed.insert(uid);
            out[b].rejected.push_back(uid);
        }

    auto record_mailbox_sync_failure = [&] {
        // What is read of the records after the write is taken first, so the write can move them.
        std::vector<std::vector<std::uint32_t>> cleared(group.size());
        bool wide_uid = false;
        bool stopped = false;
        for (std::size_t b = 0; b < group.size(); ++b) {
            for (auto& parsed : parsed_chunks[b])
                std::move(parsed.records.begin(), parsed.records.end(), std::back_inserter(out[b].records));
            out[b].synced = out[b].records.size();
            for (const auto& record : out[b].records) {
                if (record.uid < 0 || record.uid > std::numeric_limits<std::uint32_t>::max()) {
                    wide_uid = true;
                    continue;
                }
                auto uid = static_cast<std::uint32_t>(record.uid);
                if (!group[b].failed.count(uid)) cleared[b].push_back(uid);
            }
            // A stopped batch is the group's last: the run fails once its rows are written.
            stopped = stopped || group[b].stopped;
            const FetchedBatch& batch = group[b];
            if (!stopped && batch.incremental && batch.family == "INBOX" && batch.highest_known_uid)
                for (const auto& record : out[b].records)
                    if (!record.is_read && record.uid > static_cast<std::int64_t>(*batch.highest_known_uid))
                        out[b].new_messages.push_back(record);
        }
        std::vector<std::vector<ParsedChunk>>().swap(parsed_chunks);
        const Store& store = group.front().store;
        for (const auto& batch : group)
            for (const auto& [uid, stage, text] : batch.to_record)
                store.record_mailbox_sync_failure(batch.account_id, batch.mailbox, uid, stage, text);
        // Consecutive batches of one mailbox and generation share a transaction.
        for (std::size_t first = 0; first < group.size();) {
            const FetchedBatch& lead = group[first];
            std::size_t last = first + 1;
            while (last < group.size() && group[last].mailbox == lead.mailbox &&
                   group[last].generation == lead.generation && group[last].replace == lead.replace)
                ++last;
            std::vector<MailSummary> records = std::move(out[first].records);
            for (std::size_t b = first + 1; b < last; ++b)
                std::move(out[b].records.begin(), out[b].records.end(), std::back_inserter(records));
            for (std::size_t b = first; b < last; ++b) std::vector<MailSummary>().swap(out[b].records);
            if (!records.empty()) {
                if (lead.replace)
                    store.stage_mailbox_snapshot_message_page(lead.account_id, lead.mailbox, lead.generation, records);
                else
                    store.upsert_catalog_messages(records);
            }
            first = last;
        }
        if (wide_uid) throw Error("catalogue record UID does not fit in 32 bits", ErrorKind::invalid_input);
        for (std::size_t b = 0; b < group.size(); ++b)
            store.clear_mailbox_sync_failures(group[b].account_id, group[b].mailbox, cleared[b]);
    };
    co_await async::run_blocking(record_mailbox_sync_failure);

    std::uint64_t attempted = group.front().attempted;
    for (std::size_t b = 0; b < group.size(); ++b) {
        const FetchedBatch& batch = group[b];
        for (std::size_t i = 0; i < batch.size; ++i) report_to(batch.progress, kPhaseDownloading, ++attempted, batch.total);
        out[b].attempted = attempted;
        if (batch.stopped) break;
        report_to(batch.progress, kPhaseSaving, attempted, batch.total);
        report_to(batch.progress, kPhaseDownloading, attempted, batch.total);
    }
    co_return out;
}

constexpr std::string_view kOmittedHeader = "IMAP server omitted the requested header literal";
constexpr std::string_view kOmittedSnippet = "IMAP server omitted the requested snippet literal";

void record_fetch_failure(FetchedBatch& out, std::uint32_t uid, std::string_view stage, std::string text) {
    out.to_record.emplace_back(uid, std::string(stage), std::move(text));
    out.failed.insert(uid);
}

// A server that answers a message's first bytes with more than was asked for (no sound server does) gets
// that message kept with its headers and no snippet: refusing it would fail its batch, and the same answer
// would fail every later run, leaving the store stale.
void keep_without_snippet(FetchedBatch& out, std::uint32_t uid, const std::string& why) {
    spdlog::warn("message kept without a snippet: mailbox={} uid={} error={}", out.mailbox, uid, why);
    out.messages.partials.insert_or_assign(uid, std::string());
}

// Each message's metadata and its first bytes in one command, so the server reads each message once
// instead of twice. Returns the messages this answer cannot settle as the two fetches would (refused or
// oversized alone), to be fetched the separate way; a fetch that stopped sets `stop` and marks the batch
// stopped.
asio::awaitable<std::vector<std::uint32_t>> fetch_metadata_with_snippets(SyncSession& session, FetchedBatch& out,
                                                                         std::vector<std::uint32_t> batch,
                                                                         const std::string& metadata_items,
                                                                         const std::string& select,
                                                                         std::optional<Error>& stop) {
    std::vector<std::uint32_t> separate;
    auto combined = co_await fetch_answers_refusing_oversized(
        session, std::move(batch), metadata_items + " " + std::string(kSnippetItems), kMetadataLiteralBudget, select,
        kCombinedUidsPerCommand);
    const auto& failures = combined.fetch.failures;
    // The command that stopped the fetch failed as a whole, at the end of the failures.
    std::size_t stopped_from = failures.size();
    if (combined.fetch.error)
        while (stopped_from > 0 && failures[stopped_from - 1].second == combined.fetch.error->message()) --stopped_from;
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i < stopped_from) separate.push_back(failures[i].first);
        else record_fetch_failure(out, failures[i].first, kStageMetadata, failures[i].second);
    }
    for (auto& [uid, text] : combined.oversized) separate.push_back(uid);
    for (auto& answer : combined.fetch.answers) {
        struct Taken {
            std::uint32_t uid = 0;
            std::optional<imap::ImapLiteral> header;
            std::optional<imap::ImapLiteral> partial;
        };
        std::vector<Taken> taken;
        taken.reserve(answer.uids.size());
        // A UID's literals belong to its first place in the answer; a second place has none.
        std::unordered_set<std::uint32_t> placed;
        for (auto uid : answer.uids) {
            Taken t;
            t.uid = uid;
            if (placed.insert(uid).second) {
                t.header = answer.response.take_header_literal_for(uid);
                t.partial = answer.response.take_body_literal_for(uid, "");
            }
            taken.push_back(std::move(t));
        }
        KeptAnswer kept;
        for (auto& t : taken) {
            if (!t.header) {
                record_fetch_failure(out, t.uid, kStageMetadata, std::string(kOmittedHeader));
                continue;
            }
            if (!t.partial) {
                record_fetch_failure(out, t.uid, kStageSnippet, std::string(kOmittedSnippet));
                continue;
            }
            kept.entries.push_back(KeptEntry{t.uid, {}, std::move(t.header->data), {}});
            if (t.partial->data.size() > kSnippetBytes)
                keep_without_snippet(out, t.uid,
                                     "IMAP server sent " + std::to_string(t.partial->data.size()) + " bytes for the first " +
                                         imap::byte_limit_text(kSnippetBytes) + " of UID " + std::to_string(t.uid));
            else
                out.messages.partials.emplace(t.uid, std::move(t.partial->data));
        }
        if (kept.entries.empty()) continue;
        answer.response.literals.clear();
        kept.unsplit = std::move(answer);
        out.messages.answers.push_back(std::move(kept));
    }
    if (combined.fetch.error) {
        out.stopped = true;
        stop = combined.fetch.error->with_context("could not fetch " + out.mailbox + " metadata batch");
    }
    co_return separate;
}

// The batch's fetches: metadata (refusing oversized messages on their own), exclusions, snippets.
asio::awaitable<FetchedBatch> fetch_batch(SyncSession& session, const Store& store, MailboxSyncWork& work,
                                          std::vector<std::uint32_t> batch, const std::string& metadata_items,
                                          const std::string& select, std::optional<Error>& stop) {
    FetchedBatch out(store);
    out.account_id = session.account.id;
    out.mailbox = work.plan.mailbox;
    out.family = work.plan.family;
    out.generation = work.generation;
    out.replace = work.replace;
    out.incremental = work.incremental;
    out.highest_known_uid = work.highest_known_uid;
    out.size = batch.size();
    auto fail = [&](std::uint32_t uid, std::string_view stage, std::string text) {
        record_fetch_failure(out, uid, stage, std::move(text));
    };

    // Outside Gmail's All Mail, whose labels decide which messages get a snippet, metadata and snippets
    // come together; what that cannot settle is fetched the separate way below.
    std::vector<std::uint32_t> separate = std::move(batch);
    if (!work.plan.archive_is_all_mail) {
        separate = co_await fetch_metadata_with_snippets(session, out, std::move(separate), metadata_items, select, stop);
        if (out.stopped || separate.empty()) co_return out;
    }
    // Where the separate fetches' messages begin in the batch's answers.
    const std::size_t separate_answers = out.messages.answers.size();

    auto metadata = co_await fetch_answers_refusing_oversized(session, separate, metadata_items, kMetadataLiteralBudget,
                                                              select);
    for (auto& [uid, text] : metadata.fetch.failures) fail(uid, kStageMetadata, text);
    std::vector<std::uint32_t> excluded;
    // A message too large to read is recorded but does not hold the mailbox back.
    for (auto& [uid, text] : metadata.oversized) {
        report_rejected_message(out.mailbox, uid, text);
        out.to_record.emplace_back(uid, std::string(kStageOversized), text);
        if (work.replace) excluded.push_back(uid);
    }
    std::size_t kept_count = 0;
    for (auto& answer : metadata.fetch.answers) {
        KeptAnswer kept;
        if (work.plan.archive_is_all_mail) {
            // The labels decide which messages are kept: this answer is split here.
            for (auto& [uid, response] : imap::split_fetch_answer(answer)) {
                auto header = response.take_header_literal_for(uid);
                if (!header) {
                    fail(uid, kStageMetadata, std::string(kOmittedHeader));
                    continue;
                }
                if (!imap::gmail_all_mail_is_archive(gmail_labels(response.lines))) {
                    // Still in another mailbox: not an archived message.
                    if (work.replace) excluded.push_back(uid);
                    continue;
                }
                kept.entries.push_back(KeptEntry{uid, std::move(response.lines), std::move(header->data), {}});
            }
        } else {
            // A UID's literals belong to its first place in the answer; a second place has none.
            std::unordered_set<std::uint32_t> placed;
            for (auto uid : answer.uids) {
                std::optional<imap::ImapLiteral> header;
                if (placed.insert(uid).second) header = answer.response.take_header_literal_for(uid);
                if (!header) {
                    fail(uid, kStageMetadata, std::string(kOmittedHeader));
                    continue;
                }
                kept.entries.push_back(KeptEntry{uid, {}, std::move(header->data), {}});
            }
            if (!kept.entries.empty()) {
                // What the parsing needs of the answer is its lines; the other literals are dropped now.
                answer.response.literals.clear();
                kept.unsplit = std::move(answer);
            }
        }
        kept_count += kept.entries.size();
        if (!kept.entries.empty()) out.messages.answers.push_back(std::move(kept));
    }
    auto stage_mailbox_snapshot_excluded_uids = [&] {
        store.stage_mailbox_snapshot_excluded_uids(out.account_id, out.mailbox, out.generation, excluded);
    };
    if (!excluded.empty())
        co_await on_store(stage_mailbox_snapshot_excluded_uids);

    std::vector<std::uint32_t> kept_uids;
    kept_uids.reserve(kept_count);
    for (std::size_t a = separate_answers; a < out.messages.answers.size(); ++a)
        for (const auto& entry : out.messages.answers[a].entries) kept_uids.push_back(entry.uid);
    UnsplitBudgetCheckedFetch checked_snippets;
    if (!kept_uids.empty())
        checked_snippets = co_await fetch_answers_refusing_oversized(session, kept_uids, std::string(kSnippetItems),
                                                                     kSnippetBytes, select);
    imap::UnsplitUidFetch& snippets = checked_snippets.fetch;
    for (auto& [uid, text] : checked_snippets.oversized) keep_without_snippet(out, uid, text);
    // Only the literals are read here, by the UIDs their FETCH responses named.
    for (auto& answer : snippets.answers) {
        std::unordered_set<std::uint32_t> placed;
        for (auto uid : answer.uids) {
            std::optional<imap::ImapLiteral> literal;
            if (placed.insert(uid).second) literal = answer.response.take_body_literal_for(uid, "");
            if (!literal)
                fail(uid, kStageSnippet, std::string(kOmittedSnippet));
            else
                out.messages.partials.emplace(uid, std::move(literal->data));
        }
    }
    for (auto& [uid, text] : snippets.failures) fail(uid, kStageSnippet, text);

    if (metadata.fetch.error || snippets.error) {
        out.stopped = true;
        stop = (metadata.fetch.error ? *metadata.fetch.error : *snippets.error)
                   .with_context("could not fetch " + out.mailbox + " metadata batch");
    }
    co_return out;
}

}  // namespace

namespace {

// Fetched batches waiting for the store, at most this many. While the previous group is still being
// written the fetches go on, and the batches that gathered meanwhile are written together: one commit
// (and one full-text flush) for several batches where the store is the slower side. Sixteen batches (a
// few MB) ride out a commit that merges full-text segments without holding the next command back.
constexpr std::size_t kMaxWaitingBatches = 16;
// Batches a group waits for even when the store is idle. Each commit writes again every page its
// transaction touched (the indexes' upper pages, the full-text segments and their merges) and waits for
// the disk: a first sync written a batch at a time spent most of the store's time on that.
constexpr std::size_t kMinGroupBatches = 4;

}  // namespace

asio::awaitable<void> download_works(SyncSession& session, Store store, std::vector<MailboxSyncWork>& works,
                                     std::uint32_t batch_size, SyncRunState& run) {
    const std::string metadata_items = imap::catalogue_sync_fetch_fields(session.account);
    for (const auto& work : works) run.total += work.download_uids.size();
    run.report(kPhaseDownloading, 0, run.total);

    // Each batch's work and the UIDs its fetch failed, in fetch order.
    struct Origin {
        MailboxSyncWork* work = nullptr;
        std::vector<std::uint32_t> fetch_failed;
    };
    std::vector<ParsingBatch> waiting;
    std::vector<Origin> waiting_origins;
    // The group being parsed and written while the next batches are fetched.
    std::optional<async::Task<std::vector<WrittenBatch>>> pending;
    std::vector<Origin> pending_origins;
    auto settle = [&](std::vector<WrittenBatch> written) {
        for (std::size_t b = 0; b < written.size(); ++b) {
            auto& origin = pending_origins[b];
            // A batch's fetch failures come before its parse failures, and both after the batch before it.
            origin.work->failed_uids.insert(origin.work->failed_uids.end(), origin.fetch_failed.begin(),
                                            origin.fetch_failed.end());
            origin.work->failed_uids.insert(origin.work->failed_uids.end(), written[b].rejected.begin(),
                                            written[b].rejected.end());
            run.attempted = written[b].attempted;
            run.result.synced_count += written[b].synced;
            for (auto& m : written[b].new_messages) run.result.new_messages.push_back(std::move(m));
        }
        pending_origins.clear();
    };
    auto join_pending = [&]() -> asio::awaitable<void> {
        if (!pending) co_return;
        auto task = std::move(*pending);
        pending.reset();
        settle(co_await task.join());
    };
    auto start_writing = [&](const asio::any_io_executor& executor) {
        waiting.front().batch->attempted = run.attempted;
        for (auto& parsing : waiting) {
            parsing.batch->progress = run.progress;
            parsing.batch->total = run.total;
        }
        pending = async::spawn(executor, parse_and_write(std::move(waiting)));
        pending_origins = std::move(waiting_origins);
        waiting.clear();
        waiting_origins.clear();
    };

    std::exception_ptr failure;
    try {
        const auto executor = co_await asio::this_coro::executor;
        // A SELECT makes Dovecot synchronise the mailbox again, which multiplies the cost of the fetches
        // after it on a large Maildir; a mailbox still selected from the previous visit is not selected anew.
        std::optional<std::string> selected;
        bool any = true;
        while (any) {
            any = false;
            for (auto& work : works) {
                if (work.downloaded >= work.download_uids.size()) continue;
                any = true;
                const std::string select = select_command(work.plan.remote_name, false);
                if (selected != work.plan.remote_name) {
                    selected.reset();
                    co_await session.client.command(select);
                    selected = work.plan.remote_name;
                }
                const std::size_t end = batch_end(work, batch_size);
                std::vector<std::uint32_t> uids(work.download_uids.begin() + static_cast<std::ptrdiff_t>(work.downloaded),
                                                work.download_uids.begin() + static_cast<std::ptrdiff_t>(end));
                work.downloaded = end;

                if (session.between_batches) co_await session.between_batches();
                std::optional<Error> stop;
                auto fetched = co_await fetch_batch(session, store, work, std::move(uids), metadata_items, select, stop);
                Origin origin{&work, {}};
                for (const auto& [uid, stage, text] : fetched.to_record)
                    if (fetched.failed.count(uid)) origin.fetch_failed.push_back(uid);
                waiting.push_back(start_parsing(executor, std::move(fetched)));
                waiting_origins.push_back(std::move(origin));
                const bool writing = pending && !pending->is_finished();
                if (!stop && waiting.size() < kMaxWaitingBatches && (writing || waiting.size() < kMinGroupBatches))
                    continue;
                co_await join_pending();
                start_writing(executor);
                if (stop) {
                    // The batches' rows are written before the run ends.
                    co_await join_pending();
                    throw *stop;
                }
            }
        }
        co_await join_pending();
        if (!waiting.empty()) {
            start_writing(executor);
            co_await join_pending();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The task reports progress and writes to the store: it may not outlive the run. Batches fetched
        // before the failure are written as they would have been one at a time.
        try {
            if (pending) co_await pending->join();
        } catch (...) {
        }
        pending.reset();
        if (!waiting.empty()) {
            try {
                start_writing(co_await asio::this_coro::executor);
                co_await pending->join();
            } catch (...) {
            }
        }
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> check_incomplete(Store store, const Account& account, const std::vector<MailboxSyncWork>& works) {
    const bool incomplete =
        std::any_of(works.begin(), works.end(), [](const MailboxSyncWork& w) { return !w.failed_uids.empty(); });
    if (!incomplete) co_return;
    // Replacement generations stay, so a later rebuild resumes them.
    auto discard_mailbox_snapshot = [&] {
        for (const auto& work : works)
            if (!work.replace) store.discard_mailbox_snapshot(account.id, work.plan.mailbox, work.generation);
    };
    co_await on_store(discard_mailbox_snapshot);
    throw Error("IMAP metadata remained incomplete for UIDs " + uid_list(works), ErrorKind::protocol);
}

asio::awaitable<void> finalize_works(SyncSession& session, Store store, std::vector<MailboxSyncWork>& works) {
    const auto account_id = session.account.id;
    for (std::size_t i = 0; i < works.size(); ++i) {
        auto& work = works[i];
        auto second = imap::parse_mailbox_identity(
            co_await session.client.command(select_command(work.plan.remote_name, work.condstore)));
        std::optional<Error> unstable;
        try {
            co_await imap::verify_mailbox_snapshot_membership(session.client, work.staged_uids, work.identity,
                                                                      second);
        } catch (...) {
            unstable = current_exception_as_error();
        }
        if (unstable) {
            auto run_discard_mailbox_snapshot = [&] {
                for (std::size_t j = i; j < works.size(); ++j)
                    store.discard_mailbox_snapshot(account_id, works[j].plan.mailbox, works[j].generation);
            };
            co_await on_store(run_discard_mailbox_snapshot);
            throw unstable->with_context("IMAP mailbox membership was not stable at finalization");
        }
        auto finalize_snapshot = [&] {
            // Refused when another process resumed the generation and has not staged it again yet.
            finalize_mailbox_snapshot_inner(
                store, account_id, work.plan.mailbox, work.generation,
                work.replace ? SnapshotReplacementMode::Staged : SnapshotReplacementMode::None,
                SnapshotHighestUid::LargestStaged(), true);
        };
        co_await on_store(finalize_snapshot);
    }
}

}  // namespace pelso::mail::sync_detail
