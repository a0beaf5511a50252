#!/usr/bin/env bash
# Time and memory of sending 50 MiB of attachments from a compose window, against the private mail servers.
#   bench/compose_send.sh     (after building pelso-desktop-test-peers, pelso-desktop-test-fakes,
#                              pelso-e2e-peers and pelso-test-peers into build/)
#   PELSO_BENCH_APP=path/to/another/pelso-desktop-test-peers bench/compose_send.sh   (another build, e.g. an
#                              older one kept beside it, for interleaved rounds of before and after)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
b="$root/build/apps/desktop"
exec dbus-run-session -- xvfb-run -a -n 363 -s "-screen 0 1920x1080x24" \
  node "$root/bench/compose_send.mjs" --app "${PELSO_BENCH_APP:-$b/pelso-desktop-test-peers}" --fakes "$b/tests/pelso-desktop-test-fakes" \
  --peers "$b/tests/pelso-e2e-peers" --cli "$root/build/apps/cli/pelso-test-peers"
