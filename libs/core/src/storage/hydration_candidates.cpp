// The messages background hydration fetches ahead of the reader: recent uncached mail of the primary
// mailboxes, and flagged mail without a current starred copy.

#include "pelso/storage/attachment.hpp"
#include "pelso/storage/store.hpp"

#include "storage/store_support.hpp"

namespace pelso {

using namespace storage_detail;

// Pages recent messages of INBOX, Sent and Archive received at or after cutoff that lack the copy
// their flag calls for. That means an unflagged message with no cache row, or a flagged one with
// no starred body at the current kAttachmentPresentationVersion. A missing or blank Message-ID
// partitions by the row's own id, so such rows are never collapsed. The id tie-break keeps the
// order, and so the pages, stable when timestamps are equal.
std::vector<MailSummary> Store::recent_body_cache_candidates_page(const Uuid& account_id, Timestamp cutoff,
                                                                  std::uint32_t limit, std::uint32_t offset) const {
    // Of several uncached copies of one Message-ID only the newest counts; rows page newest first.
    static const std::string sql =
        "WITH uncached AS (SELECT " + std::string(kMailSummaryColumns) +
        ", ROW_NUMBER() OVER (PARTITION BY CASE WHEN message_id IS NULL OR trim(message_id) = '' THEN id ELSE "
        "message_id END ORDER BY received_at DESC, id DESC) AS duplicate_rank FROM (SELECT m.* FROM messages m "
        "LEFT JOIN message_content_cache c ON c.message_id = m.id LEFT JOIN starred_message_bodies b ON "
        "b.message_id = m.id AND b.attachment_presentation_version = ? WHERE m.account_id = ? AND m.mailbox IN "
        "('INBOX', 'Sent', 'Archive') AND m.received_at >= ? AND ((m.is_flagged = 0 AND c.message_id IS NULL) OR "
        "(m.is_flagged = 1 AND b.message_id IS NULL)))) SELECT " +
        std::string(kMailSummaryColumns) +
        " FROM uncached WHERE duplicate_rank = 1 ORDER BY received_at DESC, id DESC LIMIT ? OFFSET ?";
    std::vector<MailSummary> out;
    auto lease = pool().acquire();
    auto st = lease->prepare(sql);
    // The presentation version binds first because its placeholder sits in the join, ahead of the
    // WHERE parameters.
    st.bind_all(kAttachmentPresentationVersion, account_id.to_string(), format_store_time(cutoff),
                static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset));
    while (st.step()) out.push_back(from_row<MailSummary>(st));
    return out;
}

// Returns flagged messages of any mailbox and any age that have no starred body at the current
// presentation version, newest first and up to limit, with no duplicate collapsing and no offset.
std::vector<MailSummary> Store::uncached_starred_messages(const Uuid& account_id, std::uint32_t limit) const {
    static const std::string sql =
        "SELECT " + std::string(kMailSummaryColumns) +
        " FROM messages WHERE account_id = ? AND is_flagged = 1 AND NOT EXISTS (SELECT 1 FROM "
        "starred_message_bodies b WHERE b.message_id = messages.id AND b.attachment_presentation_version = ?) "
        "ORDER BY received_at DESC LIMIT ?";
    std::vector<MailSummary> out;
    auto lease = pool().acquire();
    auto st = lease->prepare(sql);
    st.bind_all(account_id.to_string(), kAttachmentPresentationVersion, static_cast<std::int64_t>(limit));
    while (st.step()) out.push_back(from_row<MailSummary>(st));
    return out;
}

}  // namespace pelso
