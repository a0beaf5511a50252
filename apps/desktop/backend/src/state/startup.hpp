#pragma once

// The desktop's first background work after set-up.

#include "state/app_state.hpp"

#include <asio/awaitable.hpp>

#include <memory>

namespace pelso::desktop {

// Asks for one classification pass, resumes every re-index job an earlier run left (each restarts its
// account's watcher when it ends) and starts the watcher of every other enabled account.
asio::awaitable<void> run_startup_task(std::shared_ptr<AppState> state);

}  // namespace pelso::desktop
