#pragma once

// Thread keys: every row of one account is grouped by its message identifiers and, failing those, by
// reply subjects; the key of a group comes from its earliest row.

#include "pelso/support/time.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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
// account cannot exhaust the stack. Elements are numbered in 32 bits: more is a budget error.
class DisjointSet {
public:
    explicit DisjointSet(std::size_t n = 0);
    // A new element in a set of its own; returns its number.
    std::size_t add();
    std::size_t find(std::size_t i);
    // Links the root of b's set under the root of a's set; returns the root found for b.
    std::size_t unite(std::size_t a, std::size_t b);
    std::size_t size() const { return parent_.size(); }

private:
    std::vector<std::uint32_t> parent_;
};

// The bracketed identifiers of a Message-ID, In-Reply-To or References value, ASCII-lower-cased;
// empty unless the value is bracketed identifiers separated by white space only.
std::vector<std::string> parse_message_ids(std::string_view value);
// The first identifier of the value, if any.
std::optional<std::string> normalize_message_id(std::string_view value);
// The key a row's group takes when the row is the group's earliest: the first identifier of References,
// else of In-Reply-To, else of Message-ID, else the row's local id.
std::string thread_key_of(const std::optional<std::string>& reference_ids, const std::optional<std::string>& in_reply_to,
                          const std::optional<std::string>& message_id, std::string_view local_id);
// Without leading "re", "fw", "fwd" prefixes, white space collapsed to single spaces, ASCII-lower-cased.
std::string normalized_subject(std::string_view subject);
// Whether normalized_subject removed at least one prefix.
bool is_reply_subject(std::string_view subject);
// Whether the reply shares a participant with the earlier row (substring tests; order matters).
bool participants_overlap(const ThreadRow& reply, const ThreadRow& earlier);
bool participants_overlap(std::string_view reply_from, std::string_view reply_to, std::string_view earlier_from,
                          std::string_view earlier_to);

// The thread keys of rows given in (received_at, id) order, returned as (local id, key) for every row
// whose stored key is absent or differs, in row order.
std::vector<std::pair<std::string, std::string>> compute_thread_key_updates(const std::vector<ThreadRow>& rows);

// The same keys from one reading of the rows in (received_at, id) order, without holding the rows: a large
// account's rows would take several times the memory of the rest of a sync. Identifiers, keys and subjects
// are kept once each in packed tables, a row costs a few integers, and the addresses of a row are kept
// only while it is inside the reply-subject window of the rows after it.
class ThreadKeyStream {
public:
    ThreadKeyStream();
    ~ThreadKeyStream();
    ThreadKeyStream(const ThreadKeyStream&) = delete;
    ThreadKeyStream& operator=(const ThreadKeyStream&) = delete;

    // False when the row was received before the previous one: the window can then not be walked in
    // order, and the caller computes the keys with compute_thread_key_updates instead.
    bool add(const ThreadRow& row);
    // After the last row: (position among the rows added, key) for every row whose stored key is absent
    // or differs, in row order. Ends the stream.
    std::vector<std::pair<std::size_t, std::string>> updates();

private:
    class Interned;
    struct Recent {
        std::uint32_t row;
        Timestamp received_at;
        std::string from_address;
        std::string to_addresses;
    };
    static constexpr std::uint32_t kNone = UINT32_MAX;

    // Identifiers, and the keys and stored keys of the rows: one text is one number, whatever its role.
    std::unique_ptr<Interned> ids_;
    std::unique_ptr<Interned> subjects_;
    // By identifier: a row carrying it as Message-ID, a row citing it.
    std::vector<std::uint32_t> carrier_, citer_;
    // By subject: its latest row so far.
    std::vector<std::uint32_t> subject_latest_;
    // By row: its set, the previous row of its subject, the key it would give its set as the set's first
    // row, its stored key (kNone for none); the received time of the latest row.
    DisjointSet sets_;
    std::vector<std::uint32_t> previous_same_subject_;
    std::vector<std::uint32_t> own_key_, stored_key_;
    Timestamp last_received_{};
    // The rows still inside the window of the next one, oldest first.
    std::deque<Recent> recent_;
    bool ended_ = false;

    std::uint32_t identifier(std::string_view text);
};

}  // namespace pelso
