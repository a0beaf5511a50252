#pragma once

namespace pelso::desktop {

// The desktop start-up: logging, the context on its own large-stack thread, then the shell's loop.
int run(int argc, char** argv);

}  // namespace pelso::desktop
