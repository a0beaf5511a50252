#include "shell/bridge_parts.hpp"

#include "pelso/support/error.hpp"

#include <algorithm>
#include <charconv>

namespace pelso::desktop {

namespace {

// A long value's announced size is reserved up to this much at once; a larger one grows as it comes.
constexpr std::uint64_t kMaxReservedValueBytes = 256ull << 20;

Error malformed() { return Error("malformed bridge request", ErrorKind::invalid_input); }

bool is_conversation(const json::Json& v) {
    if (!v.is_object()) return false;
    auto messages = v.find("messages");
    auto sources = v.find("sourceMessages");
    auto latest = v.find("latest");
    return messages != v.end() && messages->is_array() && !messages->empty() && sources != v.end() &&
           sources->is_array() && latest != v.end() && latest->is_object();
}

// A conversation its command already wrote with its copies once (to_json_copies_once): 0 for the sources,
// the latest or both, and the other one as it is.
bool is_packed_conversation(const json::Json& v) {
    if (!v.is_object()) return false;
    auto messages = v.find("messages");
    auto sources = v.find("sourceMessages");
    auto latest = v.find("latest");
    if (messages == v.end() || !messages->is_array() || messages->empty() || sources == v.end() || latest == v.end())
        return false;
    const bool sources_packed = *sources == 0, latest_packed = *latest == 0;
    return (sources_packed || latest_packed) && (sources_packed || sources->is_array()) &&
           (latest_packed || latest->is_object());
}

}  // namespace

bool pack_reply_conversations(json::Json& value) {
    if (is_packed_conversation(value)) return true;
    if (is_conversation(value)) {
        const json::Json& messages = value["messages"];
        bool packed = false;
        if (value["latest"] == messages.back()) {
            value["latest"] = 0;
            packed = true;
        }
        if (value["sourceMessages"] == messages) {
            value["sourceMessages"] = 0;
            packed = true;
        }
        return packed;
    }
    if (!value.is_array() && !value.is_object()) return false;
    bool packed = false;
    for (auto& item : value) packed = pack_reply_conversations(item) || packed;
    return packed;
}

std::string reply_envelope_text(std::uint64_t id, bool ok, json::Json& value) {
    const bool packed = ok && pack_reply_conversations(value);
    std::string text = "{\"id\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false");
    if (packed) text += ",\"packed\":true";
    text += ",\"value\":";
    text += json::dump(value);
    text += '}';
    return text;
}

std::optional<BridgeRequestText> BridgeParts::add(const BridgePart& part) {
    if (part.index == 0) open_.erase(part.transfer);
    auto it = open_.find(part.transfer);
    auto refuse = [this, &it] {
        if (it != open_.end()) open_.erase(it);
        return malformed();
    };
    if (part.index > 0 && (it == open_.end() || it->second.parts != part.index)) throw refuse();
    if (it == open_.end()) it = open_.emplace(part.transfer, Open{}).first;
    Open& open = it->second;
    std::vector<std::string>& values = open.request.long_values;
    if (part.value) {
        // A value's parts come one after another, the values in turn, all before the text; the text ends it.
        if (part.last || !open.request.pieces.empty()) throw refuse();
        if (*part.value == values.size()) {
            values.emplace_back().reserve(static_cast<std::size_t>(std::min(part.value_size, kMaxReservedValueBytes)));
        } else if (values.empty() || *part.value != values.size() - 1) {
            throw refuse();
        }
        values.back().append(part.text);
    } else {
        open.request.pieces.emplace_back(part.text);
    }
    ++open.parts;
    if (!part.last) return std::nullopt;
    BridgeRequestText request = std::move(open.request);
    open_.erase(it);
    return request;
}

void restore_long_values(json::Json& request, std::vector<std::string> long_values) {
    std::vector<bool> used(long_values.size(), false);
    std::vector<json::Json*> pending{&request};
    while (!pending.empty()) {
        json::Json* v = pending.back();
        pending.pop_back();
        if (v->is_structured()) {
            // The page writes its keys as they are, never as markers: a key that starts with U+0000 is one
            // it never sends, and would reach a command as a name no caller expects.
            if (v->is_object())
                for (auto it = v->begin(); it != v->end(); ++it)
                    if (!it.key().empty() && it.key()[0] == '\0') throw malformed();
            for (auto& item : *v) pending.push_back(&item);
            continue;
        }
        if (!v->is_string()) continue;
        std::string& s = v->get_ref<std::string&>();
        if (s.empty() || s[0] != '\0') continue;
        if (s.size() > 1 && s[1] == '\0') {
            s.erase(0, 1);
            continue;
        }
        // The number as the page writes it: decimal digits, no sign, no leading zero.
        std::uint64_t n = 0;
        const char* first = s.data() + 1;
        const char* end = s.data() + s.size();
        auto [stop, error] = std::from_chars(first, end, n);
        if (error != std::errc() || stop != end || first == end || (*first == '0' && end - first > 1) ||
            n >= long_values.size() || used[n])
            throw malformed();
        used[n] = true;
        s = std::move(long_values[n]);
    }
    if (std::find(used.begin(), used.end(), false) != used.end()) throw malformed();
}

}  // namespace pelso::desktop
