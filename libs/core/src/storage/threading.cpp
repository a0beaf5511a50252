#include "pelso/storage/threading.hpp"

#include "pelso/support/unicode.hpp"

#include <unordered_map>

namespace pelso {

DisjointSet::DisjointSet(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
}

std::size_t DisjointSet::find(std::size_t i) {
    std::size_t root = i;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[i] != root) {
        std::size_t next = parent_[i];
        parent_[i] = root;
        i = next;
    }
    return root;
}

std::size_t DisjointSet::unite(std::size_t a, std::size_t b) {
    std::size_t ra = find(a);
    std::size_t rb = find(b);
    if (ra != rb) parent_[rb] = ra;
    return rb;
}

std::vector<std::string> parse_message_ids(std::string_view value) {
    std::vector<std::string> ids;
    while (true) {
        value = trim_start_unicode_whitespace(value);
        if (value.empty()) return ids;
        if (value.front() != '<') return {};
        auto close = value.find('>', 1);
        if (close == std::string_view::npos) return {};
        ids.push_back(ascii_lowercase(value.substr(1, close - 1)));
        value.remove_prefix(close + 1);
    }
}

std::optional<std::string> normalize_message_id(std::string_view value) {
    auto ids = parse_message_ids(value);
    if (ids.empty()) return std::nullopt;
    return std::move(ids.front());
}

namespace {

std::string collapse_lower(std::string_view text) {
    std::string out;
    for (auto piece : split_unicode_whitespace(text)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return ascii_lowercase(out);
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
    auto p = ascii_lowercase(trim_unicode_whitespace(prefix));
    return p == "re" || p == "fw" || p == "fwd";
}

}  // namespace

std::string normalized_subject(std::string_view subject) {
    std::string_view current = trim_unicode_whitespace(subject);
    while (true) {
        auto colon = current.find(':');
        if (colon == std::string_view::npos || !is_reply_prefix(current.substr(0, colon))) break;
        current = trim_unicode_whitespace(current.substr(colon + 1));
    }
    return collapse_lower(current);
}

bool is_reply_subject(std::string_view subject) { return normalized_subject(subject) != collapse_lower(subject); }

bool participants_overlap(const ThreadRow& reply, const ThreadRow& earlier) {
    std::string t = ascii_lowercase(reply.from_address + " " + reply.to_addresses);
    std::string s = ascii_lowercase(earlier.from_address);
    if (t.find(s) != std::string::npos) return true;
    auto words = split_unicode_whitespace(t);
    std::string_view w = words.empty() ? std::string_view{} : words.front();
    return ascii_lowercase(earlier.to_addresses).find(w) != std::string::npos;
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
            std::optional<std::string> key;
            if (row.reference_ids) key = normalize_message_id(*row.reference_ids);
            if (!key && row.in_reply_to) key = normalize_message_id(*row.in_reply_to);
            if (!key && row.message_id) key = normalize_message_id(*row.message_id);
            it = key_of_root.emplace(root, key ? std::move(*key) : row.id).first;
        }
        if (!rows[j].thread_id || *rows[j].thread_id != it->second) updates.emplace_back(rows[j].id, it->second);
    }
    return updates;
}

}  // namespace pelso
