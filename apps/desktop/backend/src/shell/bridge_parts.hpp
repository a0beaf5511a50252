#pragma once

#include "pelso/support/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelso::desktop {

// A page request larger than one bridge message (a message with large attachments) arrives as numbered
// parts of its JSON text; sent whole, it would be copied several times over inside the webview on its way
// here. This gathers the parts of each transfer of one window until the last one.
class BridgeParts {
public:
    // Adds part `index` of `transfer`; part 0 starts the transfer afresh. Answers the pieces of the whole
    // text once `last` is in; fails with "malformed bridge request" (and forgets the transfer) when a part
    // comes out of order.
    std::optional<std::vector<std::string>> add(std::uint64_t transfer, std::uint64_t index, bool last,
                                                 std::string text);
    std::size_t open_transfers() const { return open_.size(); }

private:
    std::map<std::uint64_t, std::vector<std::string>> open_;
};

// An answer on its way to the page carries each conversation's copies of its messages once: where a
// conversation's "sourceMessages" equal its "messages" they are sent as 0, and where its "latest" equals the
// last of its messages, so is that; the page's bridge makes them again as separate values before the caller
// sees the answer (page_interface_script). A list page is about half its size that way. Answers whether
// anything was left out.
bool pack_reply_conversations(json::Json& value);

}  // namespace pelso::desktop
