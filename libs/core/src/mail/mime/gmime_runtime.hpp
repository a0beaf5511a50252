#pragma once

namespace pelso::mime {

// Initialises GMime once per process, from whichever thread gets there first.
void ensure_gmime_initialized();

}  // namespace pelso::mime
