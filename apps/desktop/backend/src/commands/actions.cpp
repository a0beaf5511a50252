#include "commands/families.hpp"

namespace pelso::desktop::commands {

std::span<const Binding> action_commands() {
    return {};
}

}  // namespace pelso::desktop::commands
