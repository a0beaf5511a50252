#!/usr/bin/env bash
# Starts the project's SMTP sink (implicit TLS, AUTH PLAIN) and a private Dovecot (for the copy filed in
# Sent), runs bench_send: building and submitting a message with two 25 MiB attachments in-process, then
# the peak memory of `pelso send` with them as a whole process. Then a bare Python smtplib submission of the
# same bytes over the same TLS and AUTH, and prints the times and their ratio.
# usage: bench/send.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
bench=$build/bench/bench_send
[ -x "$bench" ] || { echo "send.sh: build bench_send first ($bench)" >&2; exit 1; }

source "$(dirname "$0")/dovecot_env.sh"
sink_pid=""
stop_all() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null
  cleanup
}
trap stop_all EXIT

starttls_port=$(free_port)
smtps_port=$(free_port)
# The message is about 68 MiB once encoded, above the sink's default SIZE.
/usr/bin/python3 "$root/tests/support/smtp-sink.py" "$work/out" "$work/ca/server.crt" "$work/ca/server.key" \
  "$starttls_port" "$smtps_port" --ready "$work/ready" --max-message-bytes $((100 * 1048576)) >"$work/sink.log" 2>&1 &
sink_pid=$!
for _ in $(seq 1 500); do [ -s "$work/ready" ] && break; sleep 0.02; done
[ -s "$work/ready" ] || { echo "send.sh: the SMTP sink did not start" >&2; cat "$work/sink.log" >&2; exit 1; }

out=$("$bench" 127.0.0.1 "$smtps_port" "$imaps_port" "$work/ca/ca.crt" test secret "$work/bench" "$work/out" "$runs")
echo "$out"
rm -f "$work"/out/*

python_ms=$(/usr/bin/python3 - "$smtps_port" "$work/ca/ca.crt" "$work/bench/message.eml" "$runs" "$work/out" <<'PY'
import os, smtplib, ssl, statistics, sys, time
port, ca, path, runs, sink = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
data = open(path, "rb").read()
context = ssl.create_default_context(cafile=ca)
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    with smtplib.SMTP_SSL("127.0.0.1", port, context=context) as s:
        s.login("test", "secret")
        s.sendmail("bench@localhost.localdomain", ["friend@example.com"], data)
    times.append((time.perf_counter() - t0) * 1000)
    for name in os.listdir(sink):
        os.remove(os.path.join(sink, name))
print(f"{statistics.median(times):.0f}")
PY
)
echo "python smtplib submission of the same bytes (median of $runs): ${python_ms} ms"
submit_ms=$(echo "$out" | sed -n 's/^pelso SMTP submission.*: \([0-9]*\) ms$/\1/p')
total_ms=$(echo "$out" | sed -n 's/^pelso build + submission: \([0-9]*\) ms$/\1/p')
awk -v s="$submit_ms" -v t="$total_ms" -v p="$python_ms" \
  'BEGIN { printf "ratio pelso submission / smtplib: %.2fx\nratio pelso build + submission / smtplib: %.2fx\n", s / p, t / p }'
