#!/usr/bin/env bash
# pelso-desktop --help (or -h, wherever it stands) prints its usage on standard output and exits 0 without
# starting: no display is given, so an application that started would fail instead.  help.sh APP
set -euo pipefail
app=$1
err=$(mktemp)
trap 'rm -f "$err"' EXIT
for args in "--help" "-h" "--background --help"; do
  # shellcheck disable=SC2086
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 "$app" $args 2>"$err") || { echo "$args: exit status $?"; cat "$err"; exit 1; }
  [ "$(head -1 <<<"$out")" = "Usage: pelso-desktop [--background]" ] || { echo "$args: unexpected output: $out"; exit 1; }
  grep -q -- '--background' <<<"$(tail -n +2 <<<"$out")" || { echo "$args: the options are not described: $out"; exit 1; }
  [ ! -s "$err" ] || { echo "$args: wrote to standard error:"; cat "$err"; exit 1; }
done
echo ok
