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

    std::vector<std::uint32_t> retries;
    for (auto uid : co_await on_store([&] { return store.mailbox_sync_failure_uids(account_id, plan.mailbox); }))
        if (staged.count(uid)) retries.push_back(uid);
    work.retry_uids.insert(retries.begin(), retries.end());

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

asio::awaitable<void> download_works(SyncSession& session, Store store, std::vector<MailboxSyncWork>& works,
                                     std::uint32_t batch_size, SyncRunState& run) {
    const Account& account = session.account;
    const auto account_id = account.id;
    const std::string metadata_items = imap::catalogue_sync_fetch_fields(account);
    for (const auto& work : works) run.total += work.download_uids.size();
    run.report(kPhaseDownloading, 0, run.total);

    bool any = true;
    while (any) {
        any = false;
        for (auto& work : works) {
            if (work.downloaded >= work.download_uids.size()) continue;
            any = true;
            const std::string& mailbox = work.plan.mailbox;
            const std::string select = select_command(work.plan.remote_name, false);
            co_await session.client.command(select);

            const std::size_t end = batch_end(work, batch_size);
            std::vector<std::uint32_t> batch(work.download_uids.begin() + static_cast<std::ptrdiff_t>(work.downloaded),
                                             work.download_uids.begin() + static_cast<std::ptrdiff_t>(end));
            // Failures are recorded together, before the batch's rows are written.
            std::vector<std::tuple<std::uint32_t, std::string, std::string>> to_record;
            auto fail = [&](std::uint32_t uid, std::string_view stage, std::string text) {
                to_record.emplace_back(uid, std::string(stage), std::move(text));
                work.failed_uids.push_back(uid);
            };

            auto metadata =
                co_await fetch_uids_refusing_oversized(session, batch, metadata_items, kMetadataLiteralBudget, select);
            for (auto& [uid, text] : metadata.fetch.failures) fail(uid, kStageMetadata, text);
            std::vector<std::uint32_t> excluded;
            // A message too large to read is recorded for the next run but does not hold the mailbox back.
            for (auto& [uid, text] : metadata.oversized) {
                to_record.emplace_back(uid, std::string(kStageMetadata), text);
                if (work.replace) excluded.push_back(uid);
            }
            std::vector<KeptEntry> kept;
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
                kept.push_back(KeptEntry{uid, std::move(response.lines), std::move(header->data)});
            }
            if (!excluded.empty())
                co_await on_store([&] {
                    store.stage_mailbox_snapshot_excluded_uids(account_id, mailbox, work.generation, excluded);
                });

            std::vector<std::uint32_t> kept_uids;
            for (const auto& entry : kept) kept_uids.push_back(entry.uid);
            imap::BatchedUidFetch snippets_fetch;
            if (!kept_uids.empty())
                snippets_fetch = co_await imap::fetch_uid_data_batched(session.client, kept_uids,
                                                                       std::string(kSnippetItems), kSnippetBytes);
            std::map<std::uint32_t, std::string> partials;
            for (auto& [uid, response] : snippets_fetch.responses) {
                auto literal = response.take_body_literal_for(uid, "");
                if (!literal)
                    fail(uid, kStageSnippet, "IMAP server omitted the requested snippet literal");
                else
                    partials.emplace(uid, std::move(literal->data));
            }
            for (auto& [uid, text] : snippets_fetch.failures) fail(uid, kStageSnippet, text);

            // Snippets and records are parsed off the network threads.
            struct Parsed {
                std::vector<MailSummary> records;
                std::vector<std::pair<std::uint32_t, std::string>> rejected;
            };
            Parsed parsed = co_await async::run_blocking([&] {
                Parsed out;
                for (const auto& entry : kept) {
                    auto partial = partials.find(entry.uid);
                    if (partial == partials.end()) continue;
                    try {
                        out.records.push_back(mime::parse_catalog_message(account_id, mailbox, entry.uid, entry.lines,
                                                                          entry.header,
                                                                          mime::snippet_from_partial(partial->second)));
                    } catch (...) {
                        out.rejected.emplace_back(entry.uid, current_exception_as_error().message());
                    }
                }
                return out;
            });
            for (auto& [uid, text] : parsed.rejected) {
                report_rejected_message(mailbox, uid, text);
                fail(uid, kStageMetadata, text);
            }

            for (std::size_t i = 0; i < batch.size(); ++i) run.report(kPhaseDownloading, ++run.attempted, run.total);

            const std::unordered_set<std::uint32_t> failed(work.failed_uids.begin(), work.failed_uids.end());
            co_await on_store([&] {
                for (const auto& [uid, stage, text] : to_record)
                    store.record_mailbox_sync_failure(account_id, mailbox, uid, stage, text);
                if (!parsed.records.empty()) {
                    if (work.replace)
                        store.stage_mailbox_snapshot_message_page(account_id, mailbox, work.generation, parsed.records);
                    else
                        store.upsert_catalog_messages(parsed.records);
                }
                for (const auto& record : parsed.records) {
                    if (record.uid < 0 || record.uid > std::numeric_limits<std::uint32_t>::max())
                        throw Error("catalogue record UID does not fit in 32 bits");
                    auto uid = static_cast<std::uint32_t>(record.uid);
                    if (!failed.count(uid)) store.clear_mailbox_sync_failure(account_id, mailbox, uid);
                }
            });

            if (metadata.fetch.error || snippets_fetch.error)
                throw (metadata.fetch.error ? *metadata.fetch.error : *snippets_fetch.error)
                    .with_context("could not fetch " + mailbox + " metadata batch");

            if (work.incremental && work.plan.family == "INBOX" && work.highest_known_uid)
                for (const auto& record : parsed.records)
                    if (!record.is_read && record.uid > static_cast<std::int64_t>(*work.highest_known_uid))
                        run.result.new_messages.push_back(record);

            run.result.synced_count += parsed.records.size();
            run.report(kPhaseSaving, run.attempted, run.total);
            run.report(kPhaseDownloading, run.attempted, run.total);
            work.downloaded = end;
        }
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
