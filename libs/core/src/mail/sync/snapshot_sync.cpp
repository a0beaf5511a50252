// The snapshot path: a mailbox's whole inventory staged as a generation, the messages the store lacks
// (or must read again) downloaded in round-robin batches, failures recorded for the next run, and each
// generation applied in one store transaction once the mailbox is proven unchanged.

#include "mail/sync/sync_run.hpp"

#include "pelso/mail/imap/paging.hpp"
#include "pelso/mail/mime/catalogue.hpp"
#include "pelso/mail/mime/snippet.hpp"

#include <algorithm>
#include <limits>
#include <map>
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
                                                  bool uidvalidity_changed, bool condstore, bool rebuild) {
    const auto account_id = session.account.id;
    MailboxSyncWork work;
    work.identity = identity;
    work.plan = plan;
    work.condstore = condstore;
    work.replace = rebuild || uidvalidity_changed;
    work.incremental = state_exists && !rebuild;

    work.generation = co_await on_store([&] {
        return store.begin_mailbox_snapshot(account_id, plan.mailbox, plan.remote_name, identity.uid_validity,
                                            identity.exists, identity.uid_next, identity.highest_modseq);
    });
    for (auto range : imap::mailbox_snapshot_page_ranges(identity.exists)) {
        auto items = staged_items(co_await imap::fetch_mailbox_snapshot_range(session.client, range, std::nullopt));
        co_await on_store(
            [&] { store.stage_mailbox_snapshot_page(account_id, plan.mailbox, work.generation, items); });
    }

    work.staged_uids = co_await on_store(
        [&] { return store.staged_mailbox_snapshot_uids(account_id, plan.mailbox, work.generation); });
    std::sort(work.staged_uids.begin(), work.staged_uids.end());
    if (work.staged_uids.size() != identity.exists) throw Error("IMAP mailbox snapshot repeated a UID across pages");
    const std::unordered_set<std::uint32_t> staged(work.staged_uids.begin(), work.staged_uids.end());

    // Recorded failures still on the server are fetched alone, in a replacement as well.
    std::vector<std::uint32_t> retries;
    for (auto uid : co_await on_store([&] { return store.mailbox_sync_failure_uids(account_id, plan.mailbox); }))
        if (staged.count(uid)) retries.push_back(uid);
    work.retry_uids.insert(retries.begin(), retries.end());

    if (work.replace) {
        work.download_uids = co_await on_store([&] {
            return store.staged_mailbox_snapshot_uids_without_replacement_outcome(account_id, plan.mailbox,
                                                                                 work.generation);
        });
        co_return work;
    }

    auto known_set = co_await on_store([&] { return store.mailbox_uids(account_id, plan.mailbox); });
    if (!known_set.empty()) work.highest_known_uid = *known_set.rbegin();
    const std::unordered_set<std::uint32_t> known(known_set.begin(), known_set.end());

    std::unordered_set<std::uint32_t> listed;
    auto add = [&](std::uint32_t uid) {
        if (listed.insert(uid).second) work.download_uids.push_back(uid);
    };
    for (auto uid : imap::missing_uids_newest_first(work.staged_uids, known))
        if (!work.retry_uids.count(uid)) add(uid);
    for (auto uid : co_await on_store([&] { return store.mime_encoded_snippet_uids(account_id, plan.mailbox); }))
        if (staged.count(uid)) add(uid);
    for (auto uid : co_await on_store([&] {
             return store.unscanned_recipient_header_uids(account_id, plan.mailbox, kRecipientHeaderRescanLimit);
         }))
        if (staged.count(uid)) add(uid);
    for (auto uid : retries) add(uid);
    co_return work;
}

namespace {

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
    std::vector<KeptEntry> kept;
    std::map<std::uint32_t, std::string> partials;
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
    std::vector<MailSummary> records;
    std::vector<std::uint32_t> rejected;
    std::vector<MailSummary> new_messages;
    std::uint64_t attempted = 0;
};

void report_to(const SyncProgressCallback& progress, std::string_view phase, std::uint64_t completed,
               std::uint64_t total) {
    if (progress) progress(SyncProgress{std::string(phase), completed, total});
}

asio::awaitable<WrittenBatch> parse_and_write(FetchedBatch batch) {
    WrittenBatch out;
    std::vector<std::pair<std::uint32_t, std::string>> rejected;
    out.records = co_await async::run_blocking([&] {
        std::vector<MailSummary> records;
        for (const auto& entry : batch.kept) {
            auto partial = batch.partials.find(entry.uid);
            if (partial == batch.partials.end()) continue;
            try {
                records.push_back(mime::parse_catalog_message(batch.account_id, batch.mailbox, entry.uid, entry.lines,
                                                              entry.header,
                                                              mime::snippet_from_partial(partial->second)));
            } catch (...) {
                rejected.emplace_back(entry.uid, current_exception_as_error().message());
            }
        }
        return records;
    });
    for (auto& [uid, text] : rejected) {
        report_rejected_message(batch.mailbox, uid, text);
        batch.to_record.emplace_back(uid, std::string(kStageMetadata), text);
        batch.failed.insert(uid);
        out.rejected.push_back(uid);
    }

    out.attempted = batch.attempted;
    for (std::size_t i = 0; i < batch.size; ++i) report_to(batch.progress, kPhaseDownloading, ++out.attempted, batch.total);

    co_await async::run_blocking([&] {
        const Store& store = batch.store;
        for (const auto& [uid, stage, text] : batch.to_record)
            store.record_mailbox_sync_failure(batch.account_id, batch.mailbox, uid, stage, text);
        if (!out.records.empty()) {
            if (batch.replace)
                store.stage_mailbox_snapshot_message_page(batch.account_id, batch.mailbox, batch.generation,
                                                          out.records);
            else
                store.upsert_catalog_messages(out.records);
        }
        for (const auto& record : out.records) {
            if (record.uid < 0 || record.uid > std::numeric_limits<std::uint32_t>::max())
                throw Error("catalogue record UID does not fit in 32 bits");
            auto uid = static_cast<std::uint32_t>(record.uid);
            if (!batch.failed.count(uid)) store.clear_mailbox_sync_failure(batch.account_id, batch.mailbox, uid);
        }
    });
    if (batch.stopped) co_return out;

    if (batch.incremental && batch.family == "INBOX" && batch.highest_known_uid)
        for (const auto& record : out.records)
            if (!record.is_read && record.uid > static_cast<std::int64_t>(*batch.highest_known_uid))
                out.new_messages.push_back(record);
    report_to(batch.progress, kPhaseSaving, out.attempted, batch.total);
    report_to(batch.progress, kPhaseDownloading, out.attempted, batch.total);
    co_return out;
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
        out.to_record.emplace_back(uid, std::string(stage), std::move(text));
        out.failed.insert(uid);
    };

    auto metadata = co_await fetch_uids_refusing_oversized(session, batch, metadata_items, kMetadataLiteralBudget,
                                                           select);
    for (auto& [uid, text] : metadata.fetch.failures) fail(uid, kStageMetadata, text);
    std::vector<std::uint32_t> excluded;
    // A message too large to read is recorded for the next run but does not hold the mailbox back.
    for (auto& [uid, text] : metadata.oversized) {
        out.to_record.emplace_back(uid, std::string(kStageMetadata), text);
        if (work.replace) excluded.push_back(uid);
    }
    for (auto& [uid, response] : metadata.fetch.responses) {
        auto header = response.take_header_literal_for(uid);
        if (!header) {
            fail(uid, kStageMetadata, "IMAP server omitted the requested header literal");
            continue;
        }
        if (work.plan.archive_is_all_mail && !imap::gmail_all_mail_is_archive(gmail_labels(response.lines))) {
            // Still in another mailbox: not an archived message.
            if (work.replace) excluded.push_back(uid);
            continue;
        }
        out.kept.push_back(KeptEntry{uid, std::move(response.lines), std::move(header->data)});
    }
    if (!excluded.empty())
        co_await on_store([&] {
            store.stage_mailbox_snapshot_excluded_uids(out.account_id, out.mailbox, out.generation, excluded);
        });

    std::vector<std::uint32_t> kept_uids;
    for (const auto& entry : out.kept) kept_uids.push_back(entry.uid);
    imap::BatchedUidFetch snippets;
    if (!kept_uids.empty())
        snippets = co_await imap::fetch_uid_data_batched(session.client, kept_uids, std::string(kSnippetItems),
                                                         kSnippetBytes);
    for (auto& [uid, response] : snippets.responses) {
        auto literal = response.take_body_literal_for(uid, "");
        if (!literal)
            fail(uid, kStageSnippet, "IMAP server omitted the requested snippet literal");
        else
            out.partials.emplace(uid, std::move(literal->data));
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

asio::awaitable<void> download_works(SyncSession& session, Store store, std::vector<MailboxSyncWork>& works,
                                     std::uint32_t batch_size, SyncRunState& run) {
    const std::string metadata_items = imap::catalogue_sync_fetch_fields(session.account);
    for (const auto& work : works) run.total += work.download_uids.size();
    run.report(kPhaseDownloading, 0, run.total);

    // The batch being parsed and written while the next one is fetched, and the work it belongs to.
    std::optional<async::Task<WrittenBatch>> pending;
    MailboxSyncWork* pending_work = nullptr;
    auto settle = [&](WrittenBatch written) {
        pending_work->failed_uids.insert(pending_work->failed_uids.end(), written.rejected.begin(),
                                         written.rejected.end());
        run.attempted = written.attempted;
        run.result.synced_count += written.records.size();
        for (auto& m : written.new_messages) run.result.new_messages.push_back(std::move(m));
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

                std::optional<Error> stop;
                auto fetched = co_await fetch_batch(session, store, work, std::move(uids), metadata_items, select, stop);
                // The previous batch's parse failures came before this batch's fetch failures.
                if (pending) {
                    auto task = std::move(*pending);
                    pending.reset();
                    settle(co_await task.join());
                }
                for (const auto& [uid, stage, text] : fetched.to_record)
                    if (fetched.failed.count(uid)) work.failed_uids.push_back(uid);
                fetched.progress = run.progress;
                fetched.attempted = run.attempted;
                fetched.total = run.total;
                pending = async::spawn(executor, parse_and_write(std::move(fetched)));
                pending_work = &work;
                if (stop) {
                    // The batch's rows are written before the run ends.
                    auto task = std::move(*pending);
                    pending.reset();
                    settle(co_await task.join());
                    throw *stop;
                }
            }
        }
        if (pending) {
            auto task = std::move(*pending);
            pending.reset();
            settle(co_await task.join());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The task reports progress and writes to the store: it may not outlive the run.
        if (pending) {
            try {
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
    co_await on_store([&] {
        for (const auto& work : works)
            if (!work.replace) store.discard_mailbox_snapshot(account.id, work.plan.mailbox, work.generation);
    });
    throw Error("IMAP metadata remained incomplete for UIDs " + uid_list(works));
}

asio::awaitable<void> finalize_works(SyncSession& session, Store store, std::vector<MailboxSyncWork>& works) {
    const auto account_id = session.account.id;
    for (std::size_t i = 0; i < works.size(); ++i) {
        auto& work = works[i];
        auto second = imap::parse_mailbox_identity(
            co_await session.client.command(select_command(work.plan.remote_name, work.condstore)));
        std::optional<std::vector<imap::MailboxSnapshotItem>> newer;
        std::optional<Error> unstable;
        try {
            newer = co_await imap::verify_mailbox_snapshot_membership(session.client, work.staged_uids, work.identity,
                                                                      second);
        } catch (...) {
            unstable = current_exception_as_error();
        }
        if (unstable) {
            co_await on_store([&] {
                for (std::size_t j = i; j < works.size(); ++j)
                    store.discard_mailbox_snapshot(account_id, works[j].plan.mailbox, works[j].generation);
            });
            throw unstable->with_context("IMAP mailbox membership was not stable at finalization");
        }
        co_await on_store([&] {
            if (newer) store.stage_mailbox_snapshot_page(account_id, work.plan.mailbox, work.generation,
                                                         staged_items(*newer));
            // Refused when another process resumed the generation and has not staged it again yet.
            store.finalize_mailbox_snapshot_inner(
                account_id, work.plan.mailbox, work.generation,
                work.replace ? SnapshotReplacementMode::Staged : SnapshotReplacementMode::None,
                SnapshotHighestUid::LargestStaged(), true);
        });
    }
}

}  // namespace pelso::mail::sync_detail
