/*
 * Returns the version string fixed at build time as PELSO_VERSION.
 */
#include "cli.hpp"

namespace pelso::cli {
const char* version() { return PELSO_VERSION; }
}  // namespace pelso::cli
