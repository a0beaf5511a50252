/*
 * Lists the store's accounts through the shared printer, JSON or not.
 */
#include "account_commands.hpp"

#include "output.hpp"

namespace pelso::cli {

void account_list(const Store& store, bool json) { print_value(store.accounts(), json); }

}  // namespace pelso::cli
