#pragma once

#include <string>

namespace pelso::desktop {

// The page-side interface, injected into the main world of the top frame of application pages only:
// commands, event listeners, sending to other windows, progress channels and link interception.
std::string page_interface_script(const std::string& window_label);
// The relay, in a script world of its own where the message handler lives: pages and frames of the
// main world never see the handler; only top-frame application pages get the relay.
std::string relay_script();
inline constexpr const char* kBridgeWorld = "pelso-bridge";
inline constexpr const char* kBridgeHandler = "pelso";

}  // namespace pelso::desktop
