#!/usr/bin/env bash
# Without a display the application stops as a runtime failure: one line naming it, exit status 101, no
# window and no data directory touched.  no_display.sh APP
set -uo pipefail
app=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for display in "" ":193"; do
  out=$(env -u WAYLAND_DISPLAY DISPLAY="$display" XDG_DATA_HOME="$dir/data" HOME="$dir" PELSO_LOG=error "$app" 2>&1 >/dev/null)
  status=$?
  [ "$status" -eq 101 ] || { echo "DISPLAY='$display': exit status $status: $out"; exit 1; }
  grep -q "^Pelso desktop runtime failed: cannot open display" <<<"$out" || { echo "DISPLAY='$display': unexpected output: $out"; exit 1; }
done
[ ! -e "$dir/data/dev.pelso.mail/pelso.db" ] || { echo "the store was opened without a display"; exit 1; }
echo ok
