#pragma once

// Thread keys: every row of one account is grouped by its message identifiers and, failing those, by
// reply subjects; the key of a group comes from its earliest row.

#include "pelso/support/time.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelso {

// What a rebuild reads of one message row.
struct ThreadRow {
    std::string id;
    std::optional<std::string> thread_id;
    std::optional<std::string> message_id;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> reference_ids;
    std::string subject;
    std::string from_address;
    std::string to_addresses;
    Timestamp received_at{};
};

// A reply-subject row joins an earlier row only when it was received less than this much later.
inline constexpr long long kReplySubjectWindowSeconds = 2'678'400;  // 31 days

// Union-find over 0..n-1 without balancing; find walks iteratively, so a chain as long as the
// account cannot exhaust the stack.
class DisjointSet {
public:
    explicit DisjointSet(std::size_t n);
    std::size_t find(std::size_t i);
    // Links the root of b's set under the root of a's set; returns the root found for b.
    std::size_t unite(std::size_t a, std::size_t b);
    std::size_t size() const { return parent_.size(); }

private:
    std::vector<std::size_t> parent_;
};

// The bracketed identifiers of a Message-ID, In-Reply-To or References value, ASCII-lower-cased;
// empty unless the value is bracketed identifiers separated by white space only.
std::vector<std::string> parse_message_ids(std::string_view value);
// The first identifier of the value, if any.
std::optional<std::string> normalize_message_id(std::string_view value);
// Without leading "re", "fw", "fwd" prefixes, white space collapsed to single spaces, ASCII-lower-cased.
std::string normalized_subject(std::string_view subject);
// Whether normalized_subject removed at least one prefix.
bool is_reply_subject(std::string_view subject);
// Whether the reply shares a participant with the earlier row (substring tests; order matters).
bool participants_overlap(const ThreadRow& reply, const ThreadRow& earlier);

// The thread keys of rows given in (received_at, id) order, returned as (local id, key) for every row
// whose stored key is absent or differs, in row order.
std::vector<std::pair<std::string, std::string>> compute_thread_key_updates(const std::vector<ThreadRow>& rows);

}  // namespace pelso
