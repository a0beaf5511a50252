#pragma once

#include "pelso/storage/store.hpp"

namespace pelso::cli {

// Prints every stored account, oldest first, as pretty JSON in both output modes.
void account_list(const Store& store, bool json);

}  // namespace pelso::cli
