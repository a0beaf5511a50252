#!/usr/bin/env bash
# Starts a private Dovecot holding one message with a 20 MiB attachment and runs bench_open_message
# against it: opening the message (show), then downloading the attachment, beside a bare
# UID FETCH BODY.PEEK[] of the same message.
# usage: bench/open_message.sh [BUILD_DIR] [ATTACHMENT_MIB]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mib=${2:-20}
bench=$build/bench/bench_open_message
[ -x "$bench" ] || { echo "open_message.sh: build bench_open_message first ($bench)" >&2; exit 1; }

source "$(dirname "$0")/dovecot_env.sh"

/usr/bin/python3 - "$maildir/cur" "$mib" <<'PY'
import base64, os, random, sys
cur, mib = sys.argv[1], int(sys.argv[2])
data = random.Random(20).randbytes(mib * 1024 * 1024)
encoded = base64.encodebytes(data).replace(b"\n", b"\r\n")
head = (b"From: Ann <ann@example.org>\r\nTo: test@localhost\r\nSubject: Quarterly archive\r\n"
        b"Date: Mon, 1 Jun 2026 10:00:00 +0000\r\nMessage-ID: <big@pelso.test>\r\nMIME-Version: 1.0\r\n"
        b"Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
        b"Content-Type: text/plain; charset=utf-8\r\n\r\nThe archive is attached.\r\n--b\r\n"
        b"Content-Type: application/zip; name=\"archive.zip\"\r\n"
        b"Content-Disposition: attachment; filename=\"archive.zip\"\r\nContent-Transfer-Encoding: base64\r\n\r\n")
with open(os.path.join(cur, "1000000000.M1P1.bench:2,"), "wb") as f:
    f.write(head + encoded + b"--b--\r\n")
PY
resync_inbox
"$bench" 127.0.0.1 "$imaps_port" "$work/ca/ca.crt" test secret "$work/store"
