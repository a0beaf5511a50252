#pragma once

#include <string_view>

namespace pelso::desktop::translation {

// The built-in catalogue document (JSON).
std::string_view embedded_catalogue();

}  // namespace pelso::desktop::translation
