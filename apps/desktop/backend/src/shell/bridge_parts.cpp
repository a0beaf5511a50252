#include "shell/bridge_parts.hpp"

#include "pelso/support/error.hpp"

namespace pelso::desktop {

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
