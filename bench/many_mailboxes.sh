#!/usr/bin/env bash
# Peak memory and time of `pelso sync` on an account whose server holds N mailboxes (default 10000)
# beside its special-use ones, against the same account without them: what reading and resolving the
# long LIST reply costs. A first sync of 100 messages, then a repeated sync with nothing changed.
# usage: bench/many_mailboxes.sh [BUILD_DIR] [N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
count=${2:-10000}
pelso=$build/apps/cli/pelso-test-peers
account_tool=$build/bench/bench_sync_account
for program in "$pelso" "$account_tool"; do
  [ -x "$program" ] || { echo "many_mailboxes.sh: build $(basename "$program") first ($program)" >&2; exit 1; }
done

source "$(dirname "$0")/dovecot_env.sh"

/usr/bin/python3 "$root/bench/genmail.py" "$maildir" 100 >/dev/null
resync_inbox

# Prints "<peak RSS in KiB> <seconds>" of one `pelso sync` on the data directory.
sync_once() {
  PELSO_TEST_TRUST_ANCHORS="$work/ca/ca.crt" /usr/bin/time -f "%M %e" -o "$work/time" \
    "$pelso" --data-dir "$work/data" sync >/dev/null
  cat "$work/time"
}
# Prints the first and the repeated sync's figures on a fresh data directory.
measure() {
  rm -rf "$work/data"
  "$account_tool" "$work/data" 127.0.0.1 "$imaps_port" test secret >/dev/null
  echo "$(sync_once) $(sync_once)"
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

read -r base_kib base_s base_again_kib base_again_s < <(measure)

/usr/bin/python3 - "$maildir" "$count" <<'PY'
import os, sys
maildir, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(maildir, "Customers", f"Correspondence with customer {100000 + i} about orders and deliveries")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
PY
[ "$(id -u)" -eq 0 ] && chown -R 1500:1500 "$maildir"
list_bytes=$(doveadm -c "$doveconf" mailbox list -u test | wc -c)

read -r many_kib many_s many_again_kib many_again_s < <(measure)

printf 'mailboxes on the server:        %8d extra (mailbox names %d bytes)\n' "$count" "$list_bytes"
printf '                                %14s %14s\n' "without them" "with them"
printf 'first sync peak RSS (MiB):      %14s %14s\n' "$(mib $base_kib)" "$(mib $many_kib)"
printf 'first sync time (s):            %14s %14s\n' "$base_s" "$many_s"
printf 'repeated sync peak RSS (MiB):   %14s %14s\n' "$(mib $base_again_kib)" "$(mib $many_again_kib)"
printf 'repeated sync time (s):         %14s %14s\n' "$base_again_s" "$many_again_s"
