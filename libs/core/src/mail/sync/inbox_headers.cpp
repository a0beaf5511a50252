// The cheap INBOX update: a snapshot of every UID and its flags, header fields only for the UIDs the
// store lacks (at most the caller's limit), earlier failures and rows never scanned for recipients; and
// after a UIDVALIDITY change, a resumable replacement of the whole INBOX.

#include "mail/sync/sync_run.hpp"
#include "storage/store_internal.hpp"

#include "pelso/mail/imap/paging.hpp"
#include "pelso/mail/sync/catalog_rows.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace pelso::mail::sync_detail {

namespace {

constexpr std::string_view kInbox = "INBOX";
// BODY.PEEK, unlike BODY, does not set \Seen on the server, so fetching these headers leaves each
// message's read state as it was.
constexpr std::string_view kHeaderItems =
    "FLAGS INTERNALDATE BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC BCC REPLY-TO SUBJECT MESSAGE-ID IN-REPLY-TO "
    "REFERENCES CONTENT-TYPE LIST-ID PRECEDENCE AUTO-SUBMITTED)]";
// Earlier failures retried per run; also the UIDs of one replacement batch.
constexpr std::size_t kRetryLimit = 25;
// A replacement writes each batch to the stage in its own store call, so an interruption loses at
// most one batch of fetched headers.
constexpr std::size_t kReplacementBatch = 25;

// Only the UID and the two flags survive; they are all that a snapshot page stages.
std::vector<StagedSnapshotItem> staged_items(const std::vector<imap::MailboxSnapshotItem>& items) {
    std::vector<StagedSnapshotItem> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(StagedSnapshotItem{item.uid, item.is_read, item.is_flagged});
    return out;
}

// The highest UID that can be recorded as synchronised from a trusted stored one: the walk over the
// staged UIDs above it stops at the first that is outstanding, or that is neither stored nor parsed.
std::optional<std::uint32_t> through_from_stored(std::uint32_t stored_highest, const std::vector<std::uint32_t>& staged,
                                                 const std::set<std::uint32_t>& stored,
                                                 const std::unordered_set<std::uint32_t>& parsed,
                                                 const std::unordered_set<std::uint32_t>& outstanding) {
    std::uint32_t through = stored_highest;
    // The walk needs staged sorted ascending. Example: stored_highest 10, staged {8,11,12,13}, 11
    // stored, 12 outstanding and unparsed: 8 is skipped, 11 moves through to 11, 12 stops the
    // walk, and the result is 11 even if 13 was parsed.
    for (auto uid : staged) {
        if (uid <= stored_highest) continue;
        // An outstanding UID parsed in this run counts as done; one still unparsed must be
        // retried, so nothing above it may be marked synchronised.
        if (outstanding.count(uid) && !parsed.count(uid)) break;
        if (!stored.count(uid) && !parsed.count(uid)) break;
        through = uid;
    }
    return through;
}

}  // namespace

// Steps run in order: SELECT, prepare, open a snapshot generation, stage every UID and its flags,
// choose UIDs, fetch headers, save, SELECT again to verify membership, then finalise. Only the
// rows the store reports as newly saved are returned, and a replacement returns none.
asio::awaitable<std::vector<MailSummary>> fetch_new_inbox_headers(SyncSession& session, Store store,
                                                                  std::uint32_t limit) {
    const auto account_id = session.account.id;
    const std::string inbox(kInbox);
    const std::string select = "SELECT INBOX";

    // This identity is the baseline that the final membership check compares with the second
    // SELECT.
    auto first = imap::parse_mailbox_identity(co_await session.client.command(select));
    // prep.reset selects the replacement path, and prep.highest_uid, when present, is the stored
    // mark that new UIDs are measured from.
    auto prep = co_await on_store([&] { return store.prepare_mailbox_sync(account_id, inbox, first.uid_validity); });
    auto generation = co_await on_store([&] {
        return store.begin_mailbox_snapshot(account_id, inbox, inbox, first.uid_validity, first.exists, first.uid_next,
                                            first.highest_modseq);
    });
    // Distinct UIDs from the server, compared by check_staged_inventory with what the store staged
    // and with EXISTS before any header is fetched.
    std::unordered_set<std::uint32_t> paged;
    for (auto range : imap::mailbox_snapshot_page_ranges(first.exists)) {
        auto items = staged_items(co_await imap::fetch_mailbox_snapshot_range(session.client, range, std::nullopt));
        for (const auto& item : items) paged.insert(item.uid);
        co_await on_store([&] { store.stage_mailbox_snapshot_page(account_id, inbox, generation, items); });
    }
    auto staged = co_await on_store([&] { return store.staged_mailbox_snapshot_uids(account_id, inbox, generation); });
    // Sorted ascending, because the oldest-first choice, staged.back() and through_from_stored
    // depend on that order.
    std::sort(staged.begin(), staged.end());
    check_staged_inventory(staged.size(), paged.size(), first.exists);
    const std::unordered_set<std::uint32_t> staged_set(staged.begin(), staged.end());

    const auto stored = co_await on_store([&] { return store.mailbox_uids(account_id, inbox); });
    // Messages refused for their size wait until the server's copy changes (not in a replacement).
    std::unordered_set<std::uint32_t> held;
    // Parking applies only to the existing numbering; a replacement fetches every staged UID.
    if (!prep.reset) {
        std::vector<std::uint32_t> parked;
        for (auto uid : co_await on_store([&] {
                 return store.mailbox_sync_failure_uids_in_stage(account_id, inbox, kStageOversized);
             }))
            if (staged_set.count(uid)) parked.push_back(uid);
        held.insert(parked.begin(), parked.end());
        if (!parked.empty()) {
            auto modseq = co_await on_store(
                [&] { return stored_highest_modseq(store, account_id, inbox, first.uid_validity); });
            // A stored modseq means the server spoke CONDSTORE; one that no longer does refuses the question.
            for (auto uid : co_await changed_oversized_uids(session.client, parked, modseq, true)) held.erase(uid);
        }
    }
    std::vector<std::uint32_t> retries;
    for (auto uid : co_await on_store([&] { return store.mailbox_sync_failure_uids(account_id, inbox); }))
        if (staged_set.count(uid) && !held.count(uid) && retries.size() < kRetryLimit) retries.push_back(uid);
    // Every UID enters fetch_list once: retries and held UIDs are claimed first, and a later
    // candidate whose insert reports it already present is skipped.
    std::unordered_set<std::uint32_t> claimed(retries.begin(), retries.end());
    claimed.insert(held.begin(), held.end());

    std::vector<std::uint32_t> new_uids;
    // Example: limit 2, highest_uid 100, staged {99,101,102,103}, none stored: 101 and 102 are
    // taken and 103 waits. A limit of 0 takes no new UIDs.
    if (prep.highest_uid) {
        // The oldest new messages first; the rest follow in later runs.
        for (auto uid : staged) {
            if (new_uids.size() >= limit) break;
            if (uid > *prep.highest_uid && !stored.count(uid) && claimed.insert(uid).second) new_uids.push_back(uid);
        }
    } else {
        // A first run takes the newest messages.
        for (auto it = staged.rbegin(); it != staged.rend() && new_uids.size() < limit; ++it)
            if (!stored.count(*it) && claimed.insert(*it).second) new_uids.push_back(*it);
        // Example: staged {5,6,7}, limit 2: the reverse walk takes 7 then 6, and reversing gives
        // {6,7}, ascending as the first-run walk over new_uids expects.
        std::reverse(new_uids.begin(), new_uids.end());
    }
    std::vector<std::uint32_t> fetch_list = new_uids;
    fetch_list.insert(fetch_list.end(), retries.begin(), retries.end());
    // Rescan UIDs come on top of the limit and are capped by kRecipientHeaderRescanLimit.
    for (auto uid : co_await on_store([&] {
             return store.unscanned_recipient_header_uids(account_id, inbox, kRecipientHeaderRescanLimit);
         }))
        if (staged_set.count(uid) && claimed.insert(uid).second) fetch_list.push_back(uid);

    std::vector<MailSummary> parsed;
    std::vector<std::pair<std::uint32_t, std::string>> failures;
    // Messages too large for the literal budget: recorded, but they do not hold the INBOX back.
    std::vector<std::pair<std::uint32_t, std::string>> oversized;
    // A missing literal or a parse error becomes a failure entry, not an exception, so one bad
    // message does not stop the others.
    auto build_row = [&](std::uint32_t uid, imap::ImapResponse& response) {
        auto header = response.take_header_literal_for(uid);
        if (!header) {
            failures.emplace_back(uid, "IMAP server omitted the requested header literal");
            return;
        }
        try {
            parsed.push_back(mail::parse_header_message(account_id, inbox, uid, response.lines, header->data));
        } catch (...) {
            auto message = current_exception_as_error().message();
            report_rejected_message(inbox, uid, message);
            failures.emplace_back(uid, message);
        }
    };

    if (!prep.reset) {
        for (auto uid : fetch_list) {
            std::optional<imap::ImapResponse> response;
            std::optional<Error> failure;
            try {
                response = co_await session.client.command_with_literal_limited(
                    "UID FETCH " + std::to_string(uid) + " (" + std::string(kHeaderItems) + ")",
                    kMetadataLiteralBudget);
            } catch (...) {
                failure = current_exception_as_error();
            }
            // A reply over the budget is left unread on the connection, so the session is reopened
            // with the same SELECT before the next UID; the message is set aside and the loop goes
            // on.
            if (failure && is_response_budget_error(*failure)) {
                co_await session.reopen(select);
                report_rejected_message(inbox, uid, failure->full_message());
                oversized.emplace_back(uid, failure->full_message());
                continue;
            }
            if (failure) {
                // The abort path: keep what was parsed, record this UID alone, and start over next run.
                std::unordered_set<std::uint32_t> parsed_uids;
                for (const auto& row : parsed) parsed_uids.insert(static_cast<std::uint32_t>(row.uid));
                std::unordered_set<std::uint32_t> outstanding(retries.begin(), retries.end());
                outstanding.insert(uid);
                co_await on_store([&] {
                    if (!parsed.empty()) {
                        std::optional<std::uint32_t> through;
                        // On a first run there is no stored mark to extend, so through stays
                        // empty.
                        if (prep.highest_uid)
                            through = through_from_stored(*prep.highest_uid, staged, stored, parsed_uids, outstanding);
                        store.save_synced_messages_through(account_id, inbox, parsed, through);
                        for (auto parsed_uid : parsed_uids) store.clear_mailbox_sync_failure(account_id, inbox, parsed_uid);
                    }
                    store.record_mailbox_sync_failure(account_id, inbox, uid, kStageMetadata, failure->message());
                    // The half-filled generation is dropped so it is never finalised.
                    store.discard_mailbox_snapshot(account_id, inbox, generation);
                });
                throw failure->with_context("could not fetch INBOX UID " + std::to_string(uid));
            }
            build_row(uid, *response);
        }
    } else {
        // After a UIDVALIDITY change every message is fetched again and staged, a batch at a time, so an
        // interrupted replacement resumes with the UIDs that have no outcome yet.
        auto pending = co_await on_store([&] {
            return store.staged_mailbox_snapshot_uids_without_replacement_outcome(account_id, inbox, generation);
        });
        // Example: 60 pending UIDs give batches of 25, 25 and 10, each staged before the next is
        // fetched.
        for (std::size_t pos = 0; pos < pending.size(); pos += kReplacementBatch) {
            std::vector<std::uint32_t> chunk(
                pending.begin() + static_cast<std::ptrdiff_t>(pos),
                pending.begin() + static_cast<std::ptrdiff_t>(std::min(pending.size(), pos + kReplacementBatch)));
            auto result = co_await fetch_uids_refusing_oversized(session, chunk, std::string(kHeaderItems),
                                                                 kMetadataLiteralBudget, select);
            // Rows appended after this index belong to this batch alone, so each store call stages
            // only its own rows while parsed keeps them all for the totals below.
            const std::size_t first_row = parsed.size();
            std::vector<std::uint32_t> excluded;
            for (auto& [uid, text] : result.oversized) {
                report_rejected_message(inbox, uid, text);
                oversized.emplace_back(uid, text);
                excluded.push_back(uid);
            }
            for (auto& [uid, response] : result.fetch.responses) build_row(uid, response);
            std::vector<MailSummary> rows(parsed.begin() + static_cast<std::ptrdiff_t>(first_row), parsed.end());
            co_await on_store([&] {
                for (auto& [uid, text] : result.fetch.failures) {
                    store.record_mailbox_sync_failure(account_id, inbox, uid, kStageMetadata, text);
                    failures.emplace_back(uid, text);
                }
                for (auto& [uid, text] : result.oversized)
                    store.record_mailbox_sync_failure(account_id, inbox, uid, kStageOversized, text);
                // The batch's oversized UIDs are recorded as excluded in this generation.
                if (!excluded.empty()) store.stage_mailbox_snapshot_excluded_uids(account_id, inbox, generation, excluded);
                if (!rows.empty()) store.stage_mailbox_snapshot_message_page(account_id, inbox, generation, rows);
            });
            // The error is raised only after the batch's outcome is staged, so a resumed run
            // starts after it.
            if (result.fetch.error)
                throw result.fetch.error->with_context("could not fetch replacement INBOX metadata");
        }
    }

    std::unordered_set<std::uint32_t> parsed_uids;
    for (const auto& row : parsed) parsed_uids.insert(static_cast<std::uint32_t>(row.uid));
    std::unordered_set<std::uint32_t> failed;
    for (const auto& [uid, text] : failures) failed.insert(uid);

    std::optional<std::uint32_t> through;
    // A replacement marks everything through the highest staged UID.
    if (prep.reset) {
        if (!staged.empty()) through = staged.back();
    } else if (prep.highest_uid) {
        std::unordered_set<std::uint32_t> outstanding(retries.begin(), retries.end());
        outstanding.insert(failed.begin(), failed.end());
        through = through_from_stored(*prep.highest_uid, staged, stored, parsed_uids, outstanding);
    } else {
        // Example: new_uids {6,7,8} with 7 failed gives through 6.
        for (auto uid : new_uids) {
            if (!parsed_uids.count(uid) || failed.count(uid)) break;
            through = uid;
        }
    }

    std::vector<MailSummary> new_rows;
    co_await on_store([&] {
        // Replacement rows were already staged batch by batch; only the existing numbering saves
        // rows here.
        if (!prep.reset) new_rows = store.save_synced_messages_through(account_id, inbox, parsed, through);
        for (const auto& [uid, text] : failures)
            store.record_mailbox_sync_failure(account_id, inbox, uid, kStageMetadata, text);
        for (const auto& [uid, text] : oversized)
            store.record_mailbox_sync_failure(account_id, inbox, uid, kStageOversized, text);
        // Staging a replacement row has cleared its failure already.
        if (!prep.reset)
            for (auto uid : parsed_uids) store.clear_mailbox_sync_failure(account_id, inbox, uid);
    });

    // Rows and failures are saved before this point. A replacement keeps its generation so the
    // next run resumes it, while the other path discards its own.
    if (!failures.empty()) {
        if (!prep.reset) co_await on_store([&] { store.discard_mailbox_snapshot(account_id, inbox, generation); });
        throw Error("IMAP metadata remained incomplete for one or more messages", ErrorKind::protocol);
    }

    // The second SELECT and the staged UIDs must agree with the first identity, otherwise the
    // staged inventory may not describe the mailbox as it now stands.
    auto second = imap::parse_mailbox_identity(co_await session.client.command(select));
    std::optional<Error> unstable;
    try {
        co_await imap::verify_mailbox_snapshot_membership(session.client, staged, first, second);
    } catch (...) {
        unstable = current_exception_as_error();
    }
    if (unstable) {
        co_await on_store([&] { store.discard_mailbox_snapshot(account_id, inbox, generation); });
        throw unstable->with_context("IMAP inbox membership was not stable");
    }
    co_await on_store([&] {
        // A replacement finalises in Staged mode, taking its rows from the stage; the other path
        // only records the computed through mark.
        finalize_mailbox_snapshot_inner(
            store, account_id, inbox, generation,
            prep.reset ? SnapshotReplacementMode::Staged : SnapshotReplacementMode::None,
            SnapshotHighestUid::Supplied(through), true);
    });
    // After a replacement this is empty, since new_rows is filled only on the other path.
    co_return new_rows;
}

}  // namespace pelso::mail::sync_detail
