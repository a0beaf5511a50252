#include "shell/bridge_parts.hpp"

#include "pelso/support/error.hpp"

namespace pelso::desktop {

namespace {

bool is_conversation(const json::Json& v) {
    if (!v.is_object()) return false;
    auto messages = v.find("messages");
    auto sources = v.find("sourceMessages");
    auto latest = v.find("latest");
    return messages != v.end() && messages->is_array() && !messages->empty() && sources != v.end() &&
           sources->is_array() && latest != v.end() && latest->is_object();
}

}  // namespace

bool pack_reply_conversations(json::Json& value) {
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

std::optional<std::vector<std::string>> BridgeParts::add(std::uint64_t transfer, std::uint64_t index, bool last,
                                                         std::string text) {
    if (index == 0) open_.erase(transfer);
    auto it = open_.find(transfer);
    if (index > 0 && (it == open_.end() || it->second.size() != index)) {
        if (it != open_.end()) open_.erase(it);
        throw Error("malformed bridge request", ErrorKind::invalid_input);
    }
    if (it == open_.end()) it = open_.emplace(transfer, std::vector<std::string>{}).first;
    it->second.push_back(std::move(text));
    if (!last) return std::nullopt;
    std::vector<std::string> pieces = std::move(it->second);
    open_.erase(it);
    return pieces;
}

}  // namespace pelso::desktop
