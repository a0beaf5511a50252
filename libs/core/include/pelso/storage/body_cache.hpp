#pragma once

#include "pelso/storage/attachment.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso {

// A displayable body as the reader shows it: inline images already inside body_html as data: URLs.
struct CachedMessageContent {
    std::string body_text;
    std::optional<std::string> body_html;
    std::optional<std::string> unsubscribe_kind;
    std::vector<Attachment> attachments;
};

// Byte budget of the body cache.
inline constexpr std::int64_t kMessageContentCacheBudget = 536'870'912;
// Cached bodies of the main mailboxes received this recently are evicted last.
inline constexpr std::chrono::seconds kMessageContentCacheProtectionWindow{2'592'000};
// Presentation version written with every starred copy; readers ignore copies of another version.
inline constexpr std::int64_t kStarredAttachmentPresentationVersion = 3;

// Where Store::store_fetched_message_content put a fetched body.
enum class FetchedContentStorage {
    starred,       // the starred copy holds it; the row is "complete"
    cache,         // the body cache holds it; the row is "complete"
    not_stored,    // the message is gone, or neither copy would keep it
    claim_lost,    // the caller's fetch claim row is gone or names another owner: nothing was written
};

// The size a cache entry counts against the budget: the UTF-8 byte lengths of its texts and of the
// serialised attachment list. Fails with "cached message content is too large" beyond 64 bits.
std::int64_t cache_entry_byte_size(std::string_view body_text, const std::optional<std::string>& body_html,
                                   const std::optional<std::string>& unsubscribe_kind,
                                   std::string_view attachments_json);

}  // namespace pelso
