#!/usr/bin/env bash
# Start-up time to first paint and PSS of pelso-desktop's main window beside the webview floor
# (bench/webview_floor.cpp), under one Xvfb on one private bus.
#   bench/desktop_startup.sh [ROUNDS] [MESSAGES]   (after building pelso-desktop, pelso and bench_webview_floor
#                                                   into build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec dbus-run-session -- xvfb-run -a -n 190 -s "-screen 0 1920x1080x24" \
  node "$root/bench/desktop_startup.mjs" "$root/build/apps/desktop/pelso-desktop" \
  "$root/build/bench/bench_webview_floor" "$root/build/apps/cli/pelso" "${1:-5}" "${2:-2000}"
