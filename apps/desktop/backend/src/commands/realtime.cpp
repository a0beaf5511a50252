#include "commands/families.hpp"

namespace pelso::desktop::commands {

std::span<const Binding> realtime_commands() {
    return {};
}

}  // namespace pelso::desktop::commands
