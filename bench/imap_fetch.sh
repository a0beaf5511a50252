#!/usr/bin/env bash
# Starts a private Dovecot holding COUNT messages (100,000 by default) in INBOX, runs bench_imap_fetch
# against it, then times openssl s_client fetching the same items in one command each: the floor that
# the server and TLS set for any client.
# usage: bench/imap_fetch.sh [BUILD_DIR] [COUNT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
count=${2:-100000}
bench=$build/bench/bench_imap_fetch
[ -x "$bench" ] || { echo "imap_fetch.sh: build bench_imap_fetch first ($bench)" >&2; exit 1; }

source "$(dirname "$0")/dovecot_env.sh"

echo "loading $count messages" >&2
start=$(date +%s.%N)
/usr/bin/python3 - "$maildir/cur" "$count" <<'PY'
import os, sys, time
cur, count = sys.argv[1], int(sys.argv[2])
base = 1704067200
for i in range(count):
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(base + 60 * i))
    body = (f"From: Sender {i % 50} <sender{i % 50}@example.com>\r\n"
            f"To: Test User <test@localhost>\r\n"
            f"Subject: Test message {i} about the quarterly figures\r\n"
            f"Date: {date}\r\n"
            f"Message-ID: <test-{i}@pelso.test>\r\n"
            f"References: <thread-{i // 10}@pelso.test>\r\n"
            f"List-ID: <list{i % 7}.example.com>\r\n"
            f"MIME-Version: 1.0\r\n"
            f"Content-Type: text/plain; charset=utf-8\r\n"
            f"\r\n"
            f"Body of test message {i}.\r\n")
    flags = "S" if i % 3 == 0 else ""
    with open(os.path.join(cur, f"{1000000000 + i}.M{i}P1.bench:2,{flags}"), "w", newline="") as f:
        f.write(body)
PY
resync_inbox
echo "loaded in $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s" >&2
echo

# The first run finds Dovecot's caches cold (it parses every message for BODYSTRUCTURE); the second
# compares with openssl on equal terms.
echo "pelso, first run (server caches cold)"
"$bench" 127.0.0.1 "$imaps_port" "$work/ca/ca.crt" test secret
echo
echo "pelso, second run"
"$bench" 127.0.0.1 "$imaps_port" "$work/ca/ca.crt" test secret

# The same items in one command each over openssl s_client: no client-side parsing, one round trip.
# The time of a session that only sends NOOP (process start, handshake, LOGIN, SELECT) is subtracted.
session() {
  printf 'a LOGIN test secret\r\nb SELECT INBOX\r\nc %s\r\nd LOGOUT\r\n' "$1" |
    openssl s_client -quiet -connect "127.0.0.1:$imaps_port" -CAfile "$work/ca/ca.crt" \
      -verify_return_error 2>/dev/null | wc -c
}
# Bytes read and the best of three timings.
elapsed() {
  local t0 t1 out best=""
  for _ in 1 2 3; do
    t0=$(date +%s.%N)
    out=$(session "$1")
    t1=$(date +%s.%N)
    best=$(awk -v a="$t0" -v b="$t1" -v m="$best" 'BEGIN { d = b - a; if (m != "" && m < d) d = m; printf "%.6f", d }')
  done
  echo "$out $best"
}
read -r _ setup < <(elapsed NOOP)
one_command() {
  local name=$1 bytes seconds
  read -r bytes seconds < <(elapsed "$2")
  awk -v n="$name" -v c="$count" -v b="$bytes" -v s="$seconds" -v z="$setup" \
    'BEGIN { s -= z; if (s <= 0) s = 1e-6; printf "%-8s %8d messages  %8.3f s  %10.0f msgs/s  %12d bytes read  %8.1f MB/s\n", n, c, s, c / s, b, b / s / 1e6 }'
}
echo
echo "openssl s_client, one command each (a session's set-up of $setup s subtracted: start, handshake, LOGIN, SELECT)"
one_command paging "FETCH 1:* (UID FLAGS)"
one_command headers "UID FETCH 1:* ($("$bench" --print-items))"
