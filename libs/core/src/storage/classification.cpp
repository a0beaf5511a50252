/*
 * Coordinates model classification through app_meta entries: an owner lease with a last-active
 * time, the model revision and the policy version. A classifier claims the revision, which clears
 * model results whenever the revision or policy changed, then reads batches of unclassified rows.
 * apply_model_classifications writes results back only where the message, its known-sender status
 * and those entries still match what was read. release_classification_revision drops the lease,
 * and update_classification_signals makes model results pending again when their signals change.
 */
#include "pelso/storage/store.hpp"

#include "storage/store_support.hpp"

#include "pelso/support/text.hpp"

#include <charconv>
#include <limits>

namespace pelso {

using namespace storage_detail;

namespace {

// Every lease and write-back transaction starts with this write, so it holds the database's write lock
// before it reads anything and two processes are serialised.
constexpr std::string_view kTakeWriteLock =
    "UPDATE app_meta SET value = value WHERE key = 'classification_policy_version'";

// Inserts a key or replaces its value.
constexpr std::string_view kUpsertMeta =
    "INSERT INTO app_meta(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Returns the first column of the first row, or nullopt when the query finds no row.
std::optional<std::string> meta(db::Connection& conn, std::string_view sql) {
    auto st = conn.prepare(sql);
    if (!st.step()) return std::nullopt;
    return st.get<std::string>(0);
}

// A plain signed decimal ("+" or "-" allowed, digits only, no overflow); nullopt otherwise.
std::optional<std::int64_t> parse_active_at(std::string_view text) {
    // std::from_chars takes no leading '+', so one is removed here; a second '+', as in "++5", is
    // rejected on the next line.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text such as "12x" is rejected, and so is a value outside int64.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// On overflow the result is clamped in the direction of the true difference: max minus -1 gives
// max, min minus 1 gives min.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                         : std::numeric_limits<std::int64_t>::min();
    return out;
}

// Wall-clock seconds since the epoch, the unit stored in classification_revision_active_at.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The classifier reads a hydrated message's stored body (its starred copy or body-cache entry), and the
// write-back compares that same text, so a body hydrated or re-cached meanwhile makes the batch stale.
const std::string kSummarySelect = "SELECT " + summary_columns_with_stored_bodies(false) + " FROM messages ";

}  // namespace

// Uses the current time; the _at form lets a caller supply the time instead.
void Store::claim_classification_revision(std::string_view owner, std::string_view revision) const {
    claim_classification_revision_at(owner, revision, now_seconds());
}

void Store::claim_classification_revision_at(std::string_view owner, std::string_view revision,
                                              std::int64_t now) const {
    // Owner and revision that are empty or only whitespace are rejected before any database work.
    if (text::trim(owner).empty())
        throw Error("classification owner cannot be empty", ErrorKind::invalid_input);
    if (text::trim(revision).empty())
        throw Error("classification model revision cannot be empty", ErrorKind::invalid_input);
    auto lease = pool().acquire();
    db::Transaction tx(*lease);
    lease->prepare(kTakeWriteLock).run();
    auto stored_revision = meta(*lease, "SELECT value FROM app_meta WHERE key = 'classification_model_revision'");
    auto stored_policy = meta(*lease, "SELECT value FROM app_meta WHERE key = 'classification_policy_version'");
    auto stored_owner = meta(*lease, "SELECT value FROM app_meta WHERE key = 'classification_revision_owner'");
    auto stored_active = meta(*lease, "SELECT value FROM app_meta WHERE key = 'classification_revision_active_at'");
    // A different owner blocks the claim only while its active time parses and lies within
    // kClassificationLeaseStaleness of now: active at 1000 and now 1030 gives 30, which blocks
    // only if it is under that count. A missing or unparseable time lets this owner take over.
    if (stored_owner && *stored_owner != owner) {
        auto active = stored_active ? parse_active_at(*stored_active) : std::nullopt;
        if (active && saturating_sub(now, *active) < kClassificationLeaseStaleness.count())
            throw Error("another email classifier is active; retry after it finishes", ErrorKind::busy);
    }
    // When the stored revision or policy is missing or differs, every model result is cleared back
    // to pending and the new revision and policy are recorded.
    if (!(stored_revision && *stored_revision == revision && stored_policy &&
          *stored_policy == kClassificationPolicyVersion)) {
        lease->prepare(
                 "UPDATE messages SET classification_source = NULL, classification_confidence = NULL "
                 "WHERE classification_source = 'model'")
            .run();
        lease->prepare(kUpsertMeta).bind_all("classification_model_revision", revision).run();
        lease->prepare(kUpsertMeta).bind_all("classification_policy_version", kClassificationPolicyVersion).run();
    }
    // Every successful claim rewrites the active time and owner, so claiming again under the same
    // owner refreshes the lease.
    lease->prepare(kUpsertMeta).bind_all("classification_revision_active_at", std::to_string(now)).run();
    lease->prepare(kUpsertMeta).bind_all("classification_revision_owner", owner).run();
    tx.commit();
}

// Removes the lease only when this owner holds it; another owner's lease is left in place and the
// transaction still commits.
void Store::release_classification_revision(std::string_view owner) const {
    auto lease = pool().acquire();
    db::Transaction tx(*lease);
    lease->prepare(kTakeWriteLock).run();
    auto stored_owner = meta(*lease, "SELECT value FROM app_meta WHERE key = 'classification_revision_owner'");
    if (stored_owner && *stored_owner == owner)
        lease->prepare(
                 "DELETE FROM app_meta WHERE key IN ('classification_revision_owner', "
                 "'classification_revision_active_at')")
            .run();
    tx.commit();
}

std::vector<MailSummary> Store::messages_for_model_classification_batch(std::uint32_t limit) const {
    // A limit of 0 becomes 1, and anything above kClassificationBatchQueryMax is cut to it.
    limit = std::clamp<std::uint32_t>(limit, 1, kClassificationBatchQueryMax);
    auto lease = pool().acquire();
    // Rows known only by their headers take part, classified from the snippet sync stored with them: new
    // mail is sorted at once instead of after a body fetch that may be hours away. Storing the body later
    // makes such a model result pending again (store_fetched_message_content), so it is classified once
    // more from the body.
    auto st = lease->prepare(kSummarySelect +
                             "WHERE classification_source IS NULL "
                             "ORDER BY received_at DESC, id DESC LIMIT ?");
    st.bind_all(static_cast<std::int64_t>(limit));
    std::vector<MailSummary> out;
    while (st.step()) out.push_back(from_row<MailSummary>(st));
    return out;
}

// Unlimited, and also returns rows the model has already classified.
std::vector<MailSummary> Store::messages_for_model_reclassification() const {
    auto lease = pool().acquire();
    auto st = lease->prepare(kSummarySelect +
                             "WHERE classification_source IS NULL OR classification_source = 'model' "
                             "ORDER BY received_at DESC");
    std::vector<MailSummary> out;
    while (st.step()) out.push_back(from_row<MailSummary>(st));
    return out;
}

std::set<std::string> Store::messages_from_known_correspondents(const std::vector<MailSummary>& messages) const {
    std::vector<std::string> ids;
    ids.reserve(messages.size());
    for (const auto& m : messages) ids.push_back(m.id);
    // Known-sender status is decided by message id through known_sender_message_ids.
    return known_sender_message_ids(ids);
}

std::size_t Store::apply_model_classifications(const std::vector<ModelClassificationUpdate>& updates) const {
    auto lease = pool().acquire();
    db::Transaction tx(*lease);
    lease->prepare(kTakeWriteLock).run();
    std::size_t changed = 0;
    for (const auto& u : updates) {
        // Each update writes only if the row's sender, subject, snippet, stored body, signals and
        // known-sender status still equal what the classifier read, the owner, revision and policy
        // entries still match, and the source is unset or 'model'; otherwise it changes nothing.
        auto st = lease->prepare(
            "UPDATE messages SET category = ?, classification_confidence = ?, classification_source = 'model' "
            "WHERE id = ? AND from_name IS ? AND from_address = ? AND subject = ? AND snippet = ? AND " +
            std::string(kStoredBodyTextExpression) + " = ? "
            "AND classification_signals = ? AND EXISTS(SELECT 1 FROM sent_correspondents known WHERE "
            "known.account_id = messages.account_id AND known.address = messages.from_address) = ? AND "
            "EXISTS(SELECT 1 FROM app_meta WHERE key = 'classification_revision_owner' AND value = ?) AND "
            "EXISTS(SELECT 1 FROM app_meta WHERE key = 'classification_model_revision' AND value = ?) AND "
            "EXISTS(SELECT 1 FROM app_meta WHERE key = 'classification_policy_version' AND value = ?) AND "
            "(classification_source IS NULL OR classification_source = 'model')");
        st.bind_all(u.category, u.classification_confidence, u.id, u.from_name, u.from_address, u.subject, u.snippet,
                    u.body_text, u.classification_signals, u.known_sender, u.revision_owner, u.model_revision,
                    u.policy_version);
        // Counts only the rows the guarded update actually changed, so stale results add nothing.
        changed += static_cast<std::size_t>(st.run());
    }
    tx.commit();
    return changed;
}

std::vector<MailSignalMetadata> Store::mail_signal_metadata(std::string_view account_id,
                                                            std::string_view mailbox) const {
    auto lease = pool().acquire();
    auto st = lease->prepare(
        "SELECT id, uid, classification_signals FROM messages WHERE account_id = ? AND mailbox = ? ORDER BY uid");
    st.bind_all(account_id, mailbox);
    std::vector<MailSignalMetadata> out;
    while (st.step())
        out.push_back({st.get<std::string>("id"), st.get<std::int64_t>("uid"), st.get<std::string>("classification_signals")});
    return out;
}

void Store::update_classification_signals(const std::vector<std::pair<std::string, std::string>>& changes) const {
    auto lease = pool().acquire();
    db::Transaction tx(*lease);
    for (const auto& [id, signals] : changes) {
        // The CASE tests read the row's old signals, since SQLite evaluates SET expressions
        // against the row before the update. A model result whose signals change becomes pending,
        // with source and confidence cleared; other sources and equal signals keep their values,
        // and the new signals are always stored.
        lease->prepare(
                 "UPDATE messages SET classification_source = CASE WHEN classification_source = 'model' AND "
                 "classification_signals != ? THEN NULL ELSE classification_source END, classification_confidence = "
                 "CASE WHEN classification_source = 'model' AND classification_signals != ? THEN NULL ELSE "
                 "classification_confidence END, classification_signals = ? WHERE id = ?")
            .bind_all(signals, signals, signals, id)
            .run();
    }
    tx.commit();
}

}  // namespace pelso
