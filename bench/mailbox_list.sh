#!/usr/bin/env bash
# The mailbox window's list on a store of many messages (default 200,000), measured in pelso-desktop
# under Xvfb on a private bus: first rows painted, search keystroke to rows, next page on scroll.
#   bench/mailbox_list.sh [MESSAGES] [RUNS]     (after building pelso-desktop and pelso into build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec dbus-run-session -- xvfb-run -a -n 330 -s "-screen 0 1440x900x24" \
  node "$root/bench/mailbox_list.mjs" "$root/build/apps/desktop/pelso-desktop" "$root/build/apps/cli/pelso" "${1:-200000}" "${2:-5}"
