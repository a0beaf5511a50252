#pragma once

// What a mailbox synchronisation reports while it runs and returns when it is done.

#include "pelso/storage/mail_summary.hpp"
#include "pelso/support/json.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::mail {

// Phases of a synchronisation, in the order they are reported.
inline constexpr std::string_view kPhaseAuthenticating = "authenticating";
inline constexpr std::string_view kPhaseFinding = "finding";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseSaving = "saving";
inline constexpr std::string_view kPhaseComplete = "complete";

struct SyncProgress {
    std::string phase;
    // 0 before the downloads; the UIDs attempted during them; the rows written in the last two reports.
    std::uint64_t completed = 0;
    // None until the number of messages to download is known.
    std::optional<std::uint64_t> total;
    bool operator==(const SyncProgress&) const = default;
};

// Called synchronously with every report; it cannot stop the synchronisation.
using SyncProgressCallback = std::function<void(const SyncProgress&)>;
// Awaited between the batches of a synchronisation's downloads.
using SyncBatchGate = std::function<asio::awaitable<void>()>;

struct SyncResult {
    // Unread INBOX messages new since the previous synchronisation.
    std::vector<MailSummary> new_messages;
    // Catalogue rows written or staged.
    std::uint64_t synced_count = 0;
};

// {"syncedCount", "newMessages"}.
json::Json to_json(const SyncResult& result);

// UIDs downloaded from one mailbox per visit: the requested size clamped to 1..50.
inline constexpr std::uint32_t kMaxSyncBatchSize = 50;
std::uint32_t clamp_sync_batch_size(std::uint32_t requested);

// A stored HIGHESTMODSEQ text as a number: an optional "+" and one or more digits, without overflow.
std::optional<std::uint64_t> parse_stored_modseq(std::string_view text);

}  // namespace pelso::mail
