#include "pelso/storage/threading.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>

namespace pelso {

namespace {

// Parents are kept in 32 bits: half the memory of an account's rows, far more rows than one holds.
constexpr std::size_t kMaxDisjointSetElements = std::numeric_limits<std::uint32_t>::max();

}  // namespace

DisjointSet::DisjointSet(std::size_t n) {
    if (n > kMaxDisjointSetElements) throw Error("too many rows to thread", ErrorKind::budget);
    parent_.resize(n);
    for (std::size_t i = 0; i < n; ++i) parent_[i] = static_cast<std::uint32_t>(i);
}

std::size_t DisjointSet::add() {
    if (parent_.size() >= kMaxDisjointSetElements) throw Error("too many rows to thread", ErrorKind::budget);
    parent_.push_back(static_cast<std::uint32_t>(parent_.size()));
    return parent_.size() - 1;
}

std::size_t DisjointSet::find(std::size_t i) {
    std::size_t root = i;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[i] != root) {
        std::size_t next = parent_[i];
        parent_[i] = static_cast<std::uint32_t>(root);
        i = next;
    }
    return root;
}

std::size_t DisjointSet::unite(std::size_t a, std::size_t b) {
    std::size_t ra = find(a);
    std::size_t rb = find(b);
    if (ra != rb) parent_[rb] = static_cast<std::uint32_t>(ra);
    return rb;
}

std::vector<std::string> parse_message_ids(std::string_view value) {
    std::vector<std::string> ids;
    while (true) {
        value = text::trim_start(value);
        if (value.empty()) return ids;
        if (value.front() != '<') return {};
        auto close = value.find('>', 1);
        if (close == std::string_view::npos) return {};
        ids.push_back(text::ascii_lowercase(value.substr(1, close - 1)));
        value.remove_prefix(close + 1);
    }
}

std::optional<std::string> normalize_message_id(std::string_view value) {
    auto ids = parse_message_ids(value);
    if (ids.empty()) return std::nullopt;
    return std::move(ids.front());
}

std::string thread_key_of(const std::optional<std::string>& reference_ids, const std::optional<std::string>& in_reply_to,
                          const std::optional<std::string>& message_id, std::string_view local_id) {
    std::optional<std::string> key;
    if (reference_ids) key = normalize_message_id(*reference_ids);
    if (!key && in_reply_to) key = normalize_message_id(*in_reply_to);
    if (!key && message_id) key = normalize_message_id(*message_id);
    return key ? std::move(*key) : std::string(local_id);
}

namespace {

std::string collapse_lower(std::string_view text) {
    std::string out;
    for (auto piece : text::split_whitespace(text)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return text::ascii_lowercase(out);
}

// The signed difference later - earlier in whole seconds, truncated toward zero. Header dates may lie
// further apart than a nanosecond count can hold, so seconds and sub-second parts are taken apart first.
long long whole_seconds_between(Timestamp later, Timestamp earlier) {
    constexpr long long kNanosPerSecond = 1'000'000'000;
    const long long a = later.time_since_epoch().count();
    const long long b = earlier.time_since_epoch().count();
    long long whole = a / kNanosPerSecond - b / kNanosPerSecond;
    long long fraction = a % kNanosPerSecond - b % kNanosPerSecond;
    whole += fraction / kNanosPerSecond;
    fraction %= kNanosPerSecond;
    if (whole > 0 && fraction < 0) --whole;
    if (whole < 0 && fraction > 0) ++whole;
    return whole;
}

bool is_reply_prefix(std::string_view prefix) {
    auto p = text::ascii_lowercase(text::trim(prefix));
    return p == "re" || p == "fw" || p == "fwd";
}

}  // namespace

std::string normalized_subject(std::string_view subject) {
    std::string_view current = text::trim(subject);
    while (true) {
        auto colon = current.find(':');
        if (colon == std::string_view::npos || !is_reply_prefix(current.substr(0, colon))) break;
        current = text::trim(current.substr(colon + 1));
    }
    return collapse_lower(current);
}

bool is_reply_subject(std::string_view subject) { return normalized_subject(subject) != collapse_lower(subject); }

bool participants_overlap(const ThreadRow& reply, const ThreadRow& earlier) {
    return participants_overlap(reply.from_address, reply.to_addresses, earlier.from_address, earlier.to_addresses);
}

bool participants_overlap(std::string_view reply_from, std::string_view reply_to, std::string_view earlier_from,
                          std::string_view earlier_to) {
    std::string joined(reply_from);
    joined += ' ';
    joined += reply_to;
    std::string t = text::ascii_lowercase(joined);
    std::string s = text::ascii_lowercase(earlier_from);
    if (t.find(s) != std::string::npos) return true;
    auto words = text::split_whitespace(t);
    std::string_view w = words.empty() ? std::string_view{} : words.front();
    return text::ascii_lowercase(earlier_to).find(w) != std::string::npos;
}

std::vector<std::pair<std::string, std::string>> compute_thread_key_updates(const std::vector<ThreadRow>& rows) {
    const std::size_t n = rows.size();
    std::vector<std::pair<std::string, std::string>> updates;
    if (n == 0) return updates;
    DisjointSet set(n);

    // Copies of one message.
    std::unordered_map<std::string, std::size_t> by_message_id;
    for (std::size_t j = 0; j < n; ++j) {
        if (!rows[j].message_id) continue;
        auto id = normalize_message_id(*rows[j].message_id);
        if (!id) continue;
        auto [it, inserted] = by_message_id.try_emplace(std::move(*id), j);
        if (!inserted) {
            set.unite(j, it->second);
            it->second = j;
        }
    }

    // Citations: a row joins what it cites, and rows citing one identifier join each other.
    std::unordered_map<std::string, std::size_t> by_citation;
    for (std::size_t j = 0; j < n; ++j) {
        std::vector<std::string> cited;
        if (rows[j].in_reply_to) cited = parse_message_ids(*rows[j].in_reply_to);
        if (rows[j].reference_ids) {
            auto refs = parse_message_ids(*rows[j].reference_ids);
            cited.insert(cited.end(), std::make_move_iterator(refs.begin()), std::make_move_iterator(refs.end()));
        }
        for (auto& c : cited) {
            if (auto m = by_message_id.find(c); m != by_message_id.end()) set.unite(j, m->second);
            auto [it, inserted] = by_citation.try_emplace(std::move(c), j);
            if (!inserted) {
                set.unite(j, it->second);
                it->second = j;
            }
        }
    }

    // Reply subjects. Normalized subjects are computed once, and candidates are visited only among rows
    // of the same subject, nearest first; when received times ascend with the row order, the walk may
    // stop at the first candidate outside the window, since every earlier one is further away.
    std::vector<std::string> subjects(n);
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_subject;
    std::vector<std::size_t> position_in_group(n);
    bool times_ascend = true;
    for (std::size_t j = 0; j < n; ++j) {
        subjects[j] = normalized_subject(rows[j].subject);
        if (j > 0 && rows[j].received_at < rows[j - 1].received_at) times_ascend = false;
    }
    for (std::size_t j = 0; j < n; ++j) {
        auto& group = by_subject[subjects[j]];
        position_in_group[j] = group.size();
        group.push_back(j);
    }
    for (std::size_t i = 1; i < n; ++i) {
        const auto& row = rows[i];
        if (row.in_reply_to || row.reference_ids) continue;
        if (subjects[i].empty() || subjects[i] == collapse_lower(row.subject)) continue;
        const auto& group = by_subject[subjects[i]];
        for (std::size_t p = position_in_group[i]; p-- > 0;) {
            std::size_t k = group[p];
            if (whole_seconds_between(row.received_at, rows[k].received_at) >= kReplySubjectWindowSeconds) {
                if (times_ascend) break;
                continue;
            }
            if (!participants_overlap(row, rows[k])) continue;
            set.unite(i, k);
            break;
        }
    }

    // Keys come from the earliest row of each set.
    std::unordered_map<std::size_t, std::string> key_of_root;
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t root = set.find(j);
        auto it = key_of_root.find(root);
        if (it == key_of_root.end()) {
            const auto& row = rows[j];
            it = key_of_root.emplace(root, thread_key_of(row.reference_ids, row.in_reply_to, row.message_id, row.id))
                     .first;
        }
        if (!rows[j].thread_id || *rows[j].thread_id != it->second) updates.emplace_back(rows[j].id, it->second);
    }
    return updates;
}

// Texts numbered in order of first sight, packed into large blocks: a set of short strings costs little
// more than their bytes, where one allocation per string would double it. A text is found by one 32-bit
// handle (block << 16 | offset) and carries its length in front of it, in 7-bit groups.
class ThreadKeyStream::Interned {
public:
    std::uint32_t number(std::string_view text) {
        if (handles_.size() * 2 >= slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = std::hash<std::string_view>{}(text) & mask;; at = (at + 1) & mask) {
            if (slots_[at] == 0) {
                if (handles_.size() >= kNone) throw Error("too many distinct thread identifiers", ErrorKind::budget);
                slots_[at] = static_cast<std::uint32_t>(handles_.size()) + 1;
                handles_.push_back(store(text));
                return slots_[at] - 1;
            }
            if (view(slots_[at] - 1) == text) return slots_[at] - 1;
        }
    }

    std::size_t size() const { return handles_.size(); }

    std::string_view view(std::uint32_t number) const {
        const std::uint32_t handle = handles_[number];
        const std::string& block = blocks_[handle >> 16];
        std::size_t at = handle & 0xFFFF;
        std::size_t length = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(block[at++]);
            length |= static_cast<std::size_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) break;
        }
        return std::string_view(block).substr(at, length);
    }

private:
    // Offsets within a block fit the handle's low 16 bits; a longer text takes a block of its own.
    static constexpr std::size_t kBlockBytes = 64 * 1024;
    static constexpr std::size_t kMaxBlocks = 64 * 1024;

    std::uint32_t store(std::string_view text) {
        char prefix[10];
        std::size_t prefix_length = 0;
        for (std::size_t rest = text.size();; rest >>= 7) {
            prefix[prefix_length++] = static_cast<char>((rest & 0x7F) | (rest >= 0x80 ? 0x80 : 0));
            if (rest < 0x80) break;
        }
        const std::size_t need = prefix_length + text.size();
        if (blocks_.empty() || blocks_.back().size() + need > kBlockBytes) {
            if (blocks_.size() >= kMaxBlocks) throw Error("too many thread identifier bytes", ErrorKind::budget);
            blocks_.emplace_back();
            blocks_.back().reserve(std::max(kBlockBytes, need));
        }
        auto& block = blocks_.back();
        const auto handle = static_cast<std::uint32_t>((blocks_.size() - 1) << 16 | block.size());
        block.append(prefix, prefix_length);
        block.append(text);
        return handle;
    }

    void grow() {
        std::vector<std::uint32_t> slots(std::max<std::size_t>(slots_.size() * 2, 1024), 0);
        const std::size_t mask = slots.size() - 1;
        for (std::uint32_t n = 0; n < handles_.size(); ++n) {
            std::size_t at = std::hash<std::string_view>{}(view(n)) & mask;
            while (slots[at] != 0) at = (at + 1) & mask;
            slots[at] = n + 1;
        }
        slots_ = std::move(slots);
    }

    std::vector<std::string> blocks_;
    std::vector<std::uint32_t> handles_;
    // Open addressing: a text's number + 1, 0 where free; the size is a power of two.
    std::vector<std::uint32_t> slots_;
};

ThreadKeyStream::ThreadKeyStream() : ids_(std::make_unique<Interned>()), subjects_(std::make_unique<Interned>()) {}
ThreadKeyStream::~ThreadKeyStream() = default;

std::uint32_t ThreadKeyStream::identifier(std::string_view text) {
    const std::uint32_t n = ids_->number(text);
    if (n == carrier_.size()) {
        carrier_.push_back(kNone);
        citer_.push_back(kNone);
    }
    return n;
}

bool ThreadKeyStream::add(const ThreadRow& row) {
    if (ended_) throw Error("thread rows added after the keys were taken", ErrorKind::invalid_input);
    if (sets_.size() > 0 && row.received_at < last_received_) return false;
    if (sets_.size() >= kNone) throw Error("too many rows to thread", ErrorKind::budget);
    const auto j = static_cast<std::uint32_t>(sets_.add());
    last_received_ = row.received_at;
    // A key is a text like an identifier, and may be one: both share the table, and an entry made for a
    // key has no carrier or citer until a row carries or cites that text.
    own_key_.push_back(identifier(thread_key_of(row.reference_ids, row.in_reply_to, row.message_id, row.id)));
    stored_key_.push_back(row.thread_id ? identifier(*row.thread_id) : kNone);

    // Identifiers: a row joins the copies of its message and the rows citing it, whichever came first;
    // the sets are those the whole-set computation forms, since only membership matters for a key.
    if (row.message_id)
        if (auto id = normalize_message_id(*row.message_id)) {
            const std::uint32_t n = identifier(*id);
            if (carrier_[n] == kNone)
                carrier_[n] = j;
            else
                sets_.unite(j, carrier_[n]);
            if (citer_[n] != kNone) sets_.unite(j, citer_[n]);
        }
    std::vector<std::string> cited;
    if (row.in_reply_to) cited = parse_message_ids(*row.in_reply_to);
    if (row.reference_ids) {
        auto refs = parse_message_ids(*row.reference_ids);
        cited.insert(cited.end(), std::make_move_iterator(refs.begin()), std::make_move_iterator(refs.end()));
    }
    for (const auto& c : cited) {
        const std::uint32_t n = identifier(c);
        if (carrier_[n] != kNone) sets_.unite(j, carrier_[n]);
        if (citer_[n] != kNone) sets_.unite(j, citer_[n]);
        citer_[n] = j;
    }

    // Reply subjects: the earlier rows of the same subject, nearest first, among those still in the window.
    const std::string subject = normalized_subject(row.subject);
    const std::uint32_t s = subjects_->number(subject);
    if (s == subject_latest_.size()) subject_latest_.push_back(kNone);
    previous_same_subject_.push_back(subject_latest_[s]);
    subject_latest_[s] = j;
    while (!recent_.empty() &&
           whole_seconds_between(row.received_at, recent_.front().received_at) >= kReplySubjectWindowSeconds)
        recent_.pop_front();
    if (!row.in_reply_to && !row.reference_ids && !subject.empty() && subject != collapse_lower(row.subject)) {
        for (std::uint32_t k = previous_same_subject_[j]; k != kNone && !recent_.empty() && k >= recent_.front().row;
             k = previous_same_subject_[k]) {
            const Recent& earlier = recent_[k - recent_.front().row];
            if (!participants_overlap(row.from_address, row.to_addresses, earlier.from_address, earlier.to_addresses))
                continue;
            sets_.unite(j, k);
            break;
        }
    }
    recent_.push_back(Recent{j, row.received_at, row.from_address, row.to_addresses});
    return true;
}

std::vector<std::pair<std::size_t, std::string>> ThreadKeyStream::updates() {
    if (ended_) throw Error("thread keys taken twice", ErrorKind::invalid_input);
    ended_ = true;
    // What only the reading needed goes before the keys are listed.
    subjects_.reset();
    for (auto* v : {&carrier_, &citer_, &subject_latest_, &previous_same_subject_}) std::vector<std::uint32_t>().swap(*v);
    std::deque<Recent>().swap(recent_);
    // Rows come in order, so the first row met of a set is its earliest: its key is the set's.
    std::vector<std::uint32_t> key_of_set(sets_.size(), kNone);
    std::vector<std::pair<std::size_t, std::string>> out;
    for (std::size_t j = 0; j < sets_.size(); ++j) {
        std::uint32_t& key = key_of_set[sets_.find(j)];
        if (key == kNone) key = own_key_[j];
        if (stored_key_[j] != key) out.emplace_back(j, std::string(ids_->view(key)));
    }
    // The keys to write are copies: nothing else of the stream stays while they are written.
    ids_.reset();
    for (auto* v : {&own_key_, &stored_key_, &key_of_set}) std::vector<std::uint32_t>().swap(*v);
    sets_ = DisjointSet();
    return out;
}

}  // namespace pelso
