#include "commands/families.hpp"

namespace pelso::desktop::commands {

std::span<const Binding> server_commands() {
    return {};
}

}  // namespace pelso::desktop::commands
