#!/usr/bin/env bash
# The release self-test: opens the store in the named directory, loads the bundled classifier, prints one
# line and exits 0; without the directory variable, or without the classifier, it fails.  self_test.sh APP  (under xvfb-run)
set -euo pipefail
app=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
out=$(PELSO_RELEASE_SMOKE_TEST=1 PELSO_RELEASE_SMOKE_DATA_DIR="$dir/data" PELSO_LOG=error "$app" 2>&1 >/dev/null)
[ "$out" = "PELSO_RELEASE_SMOKE_TEST_OK" ] || { echo "unexpected output: $out"; exit 1; }
[ -f "$dir/data/pelso.db" ] && [ -f "$dir/data/vault.key" ] || { echo "store not created"; exit 1; }
if out=$(PELSO_RELEASE_SMOKE_TEST=1 "$app" 2>&1); then echo "started without the data directory"; exit 1; fi
grep -q "PELSO_RELEASE_SMOKE_DATA_DIR is required for release smoke tests" <<<"$out" || { echo "unexpected failure: $out"; exit 1; }
# Without its bundled classifier the application does not start.
cp "$app" "$dir/pelso-desktop"
if out=$(PELSO_RELEASE_SMOKE_TEST=1 PELSO_RELEASE_SMOKE_DATA_DIR="$dir/data2" "$dir/pelso-desktop" 2>&1); then
  echo "started without its classifier"; exit 1
fi
grep -q "email-classifier-v2" <<<"$out" || { echo "unexpected failure: $out"; exit 1; }
echo ok
