#!/usr/bin/env bash
# Start-up time to first paint and PSS of pelso-desktop's main window, under Xvfb on a private bus.
#   bench/desktop_startup.sh [RUNS]     (after a build into build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec dbus-run-session -- xvfb-run -a -n 190 -s "-screen 0 1920x1080x24" \
  node "$root/bench/desktop_startup.mjs" "$root/build/apps/desktop/pelso-desktop" "${1:-5}"
