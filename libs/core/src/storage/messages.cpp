/*
 * Reads stored messages by id, by place or in batches, and makes small single-column updates to a
 * message. Reads select kMailSummaryColumns and decode each row with from_row. A single message
 * read by id also takes its body from the starred copy when that copy matches the current
 * attachment presentation version. Batch reads build one placeholder per id and return rows in
 * received_at order.
 */
#include "pelso/storage/store.hpp"

#include "storage/store_support.hpp"

#include <array>

namespace pelso {

using namespace storage_detail;

// The summary query runs in its own block, so that statement is finished before the starred lookup
// runs on the same lease.
std::optional<MailSummary> Store::message(std::string_view id) const {
    auto lease = pool().acquire();
    std::optional<MailSummary> found;
    {
        auto st = lease->prepare("SELECT " + std::string(kMailSummaryColumns) + " FROM messages WHERE id = ?");
        st.bind_all(id);
        if (!st.step()) return std::nullopt;
        found = from_row<MailSummary>(st);
    }
    auto starred = lease->prepare(
        "SELECT body_text, body_html FROM starred_message_bodies WHERE message_id = ? AND "
        "attachment_presentation_version = ?");
    starred.bind_all(id, kAttachmentPresentationVersion);
    // A starred copy written for another attachment presentation version is not matched, and the
    // row's own body and content state are kept.
    if (starred.step()) {
        found->body_text = starred.get<std::string>("body_text");
        found->body_html = starred.get<std::optional<std::string>>("body_html");
        found->content_state = std::string(kContentComplete);
    }
    return found;
}

std::optional<MailSummary> Store::message_by_uid(const Uuid& account_id, std::string_view mailbox,
                                                 std::uint32_t uid) const {
    auto lease = pool().acquire();
    auto st = lease->prepare("SELECT " + std::string(kMailSummaryColumns) +
                             " FROM messages WHERE account_id = ? AND mailbox = ? AND uid = ?");
    // The UID is bound as a 64-bit integer, the same width from_row reads it back at.
    st.bind_all(account_id.to_string(), mailbox, static_cast<std::int64_t>(uid));
    if (!st.step()) return std::nullopt;
    return from_row<MailSummary>(st);
}

std::vector<MailSummary> Store::messages_by_ids(const std::vector<std::string>& ids) const {
    std::vector<MailSummary> out;
    if (ids.empty()) return out;
    auto lease = pool().acquire();
    // Uncached because the statement text changes with the number of ids; ids that match no row
    // are skipped, each row appears once even if its id is repeated, and the output follows
    // received_at, not the order of the ids.
    auto st = lease->prepare_uncached("SELECT " + std::string(kMailSummaryColumns) + " FROM messages WHERE id IN (" +
                                      placeholders(ids.size(), ",") + ") ORDER BY received_at");
    // Parameters are numbered from 1, so id i goes to placeholder i + 1.
    for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), ids[i]);
    while (st.step()) out.push_back(from_row<MailSummary>(st));
    return out;
}

// Works like messages_by_ids, but its column list comes from summary_columns_with_stored_bodies.
std::vector<MailSummary> Store::messages_with_stored_bodies(const std::vector<std::string>& ids) const {
    std::vector<MailSummary> out;
    if (ids.empty()) return out;
    auto lease = pool().acquire();
    auto st = lease->prepare_uncached("SELECT " + summary_columns_with_stored_bodies(true) +
                                      " FROM messages WHERE id IN (" + placeholders(ids.size(), ",") +
                                      ") ORDER BY received_at");
    for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), ids[i]);
    while (st.step()) out.push_back(from_row<MailSummary>(st));
    return out;
}

// Keeps the ids whose sender address exactly matches a sent_correspondents address for the same
// account; the set removes repeats.
std::set<std::string> Store::known_sender_message_ids(const std::vector<std::string>& ids) const {
    std::set<std::string> out;
    if (ids.empty()) return out;
    auto lease = pool().acquire();
    auto st = lease->prepare_uncached(
        "SELECT candidate.id FROM messages candidate JOIN sent_correspondents known ON known.account_id = "
        "candidate.account_id AND known.address = candidate.from_address WHERE candidate.id IN (" +
        placeholders(ids.size(), ", ") + ")");
    for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), ids[i]);
    while (st.step()) out.insert(st.get<std::string>(0));
    return out;
}

// The same conditional write-back as apply_model_classifications, kept under the mail store's name.
std::size_t Store::write_model_classifications(const std::vector<ModelClassificationUpdate>& updates) const {
    return apply_model_classifications(updates);
}

// Only the four content-state constants are accepted; any other value throws before the store is
// touched.
void Store::set_message_content_state(std::string_view message_id, std::string_view state) const {
    constexpr std::array<std::string_view, 4> allowed{kContentHeadersOnly, kContentHydrating, kContentComplete,
                                                      kContentFailed};
    if (std::find(allowed.begin(), allowed.end(), state) == allowed.end())
        throw Error("invalid message content state");
    auto lease = pool().acquire();
    lease->prepare("UPDATE messages SET content_state = ? WHERE id = ?").bind_all(state, message_id).run();
}

// True only when exactly one row was changed, so an unknown id gives false.
bool Store::update_message_attachment_state(std::string_view message_id, bool has_attachments) const {
    auto lease = pool().acquire();
    return lease->prepare("UPDATE messages SET has_attachments = ? WHERE id = ?")
               .bind_all(has_attachments, message_id)
               .run() == 1;
}

}  // namespace pelso
