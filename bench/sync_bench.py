#!/usr/bin/python3
"""Times `pelso sync` and `pelso search` against tools that do the same work on the same messages.

For each mailbox size N (default 3000 and 30000) it generates N messages with genmail.py into the INBOX of
a private Dovecot on 127.0.0.1 (the test peers' scripts: tests/support/make-test-ca.sh and
dovecot-instance.sh), then times:
  - a bare IMAP fetch of the header items `pelso sync` asks for (one UID FETCH 1:* over TLS, Python's
    imaplib), alone and together with the 8192-byte partial bodies pelso reads for its snippets;
  - `pelso sync` on a fresh data directory (first) and again (repeated, nothing changed);
  - `mbsync` (isync) pulling the same INBOX into a Maildir (first and repeated); mbsync copies whole
    messages, pelso headers and the first 8 KiB;
  - `notmuch new` over the pulled Maildir, beside pelso's first sync, which also builds its index;
  - a few searches, each repeated, with `pelso search` and `notmuch search` (medians).
It prints every figure and the ratios pelso / other.

Usage: /usr/bin/python3 bench/sync_bench.py [--build BUILD_DIR] [--runs R] [N ...]

The program it runs is BUILD_DIR/apps/cli/pelso-test-peers: `pelso` built with one addition, a trust
anchor read from PELSO_TEST_TRUST_ANCHORS, so it can reach a server certified by the test CA.
"""
import argparse
import imaplib
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
SUPPORT = os.path.join(SOURCE, "tests", "support")
USER, PASSWORD = "test", "secret"
# The items of one catalogue download: the metadata, then the snippet bytes.
HEADER_ITEMS = ("FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC BCC "
                "REPLY-TO SUBJECT MESSAGE-ID IN-REPLY-TO REFERENCES LIST-ID LIST-UNSUBSCRIBE LIST-UNSUBSCRIBE-POST "
                "PRECEDENCE AUTO-SUBMITTED)]")
SNIPPET_ITEMS = "BODY.PEEK[]<0.8192>"
QUERIES = [("invoice", "invoice"), ("report", "report"), ("Rechnung", "Rechnung"),
           ("project deadline", "project AND deadline"), ("--from billing", "from:billing")]
SERVER_START_LIMIT_S = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"server on port {port} did not start")


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def run(argv, env=None, check=True):
    proc = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({proc.returncode}): {proc.stderr.strip()}")
    return proc


class Dovecot:
    def __init__(self, root, ca):
        self.root = root
        self.imap_port, self.imaps_port = free_port(), free_port()
        self.log = open(os.path.join(root, "instance.out"), "w")
        self.proc = subprocess.Popen(
            [os.path.join(SUPPORT, "dovecot-instance.sh"), root, str(self.imap_port), str(self.imaps_port),
             os.path.join(ca, "server.crt"), os.path.join(ca, "server.key")],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        wait_for_port(self.imaps_port, SERVER_START_LIMIT_S)

    def doveadm(self, *args):
        return run(["doveadm", "-c", os.path.join(self.root, "dovecot.conf")] + list(args)).stdout

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=10)
        self.log.close()


def bare_fetch(port, ca, items):
    ctx = ssl.create_default_context(cafile=ca)
    imap = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=ctx)
    imap.login(USER, PASSWORD)
    imap.select("INBOX", readonly=True)
    typ, data = imap.uid("FETCH", "1:*", f"({items})")
    imap.logout()
    if typ != "OK":
        raise RuntimeError("bare fetch failed")
    return sum(1 for d in data if isinstance(d, tuple))


def mbsync_config(path, port, ca, maildir):
    with open(path, "w") as f:
        f.write(f"""IMAPAccount bench
Host localhost
Port {port}
User {USER}
Pass {PASSWORD}
SSLType IMAPS
CertificateFile {ca}

IMAPStore remote
Account bench

MaildirStore local
Path {maildir}/
Inbox {maildir}/INBOX
SubFolders Verbatim

Channel pull
Far :remote:
Near :local:
Patterns INBOX
Create Near
Sync Pull
SyncState *
""")


def median_time(fn, runs):
    times = []
    for _ in range(runs):
        t, _ = timed(fn)
        times.append(t)
    return statistics.median(times)


def ratio(a, b):
    return f"{a / b:.2f}x" if b > 0 else "n/a"


def bench_size(n, args, work, ca_dir):
    ca = os.path.join(ca_dir, "ca.crt")
    root = os.path.join(work, f"dovecot-{n}")
    os.makedirs(root)
    os.chmod(root, 0o755)
    # Written before the server starts: its start script hands the Maildir to the mail user.
    run([sys.executable, os.path.join(HERE, "genmail.py"), os.path.join(root, "home", USER, "Maildir"), str(n)])
    server = Dovecot(root, ca_dir)
    figures = {}
    try:
        server.doveadm("force-resync", "-u", USER, "INBOX")
        # Untimed: Dovecot builds its index and header cache on the first read, which no tool should pay.
        bare_fetch(server.imaps_port, ca, HEADER_ITEMS + " " + SNIPPET_ITEMS)

        figures["bare fetch, header items"], count = timed(lambda: bare_fetch(server.imaps_port, ca, HEADER_ITEMS))
        figures["bare fetch, header items + 8 KiB"], _ = timed(
            lambda: bare_fetch(server.imaps_port, ca, HEADER_ITEMS + " " + SNIPPET_ITEMS))
        if count != n:
            raise RuntimeError(f"the bare fetch saw {count} of {n} messages")

        data = os.path.join(work, f"pelso-{n}")
        run([os.path.join(args.build, "bench", "bench_sync_account"), data, "127.0.0.1", str(server.imaps_port), USER,
             PASSWORD])
        env = dict(os.environ, PELSO_TEST_TRUST_ANCHORS=ca)
        pelso = [os.path.join(args.build, "apps", "cli", "pelso-test-peers"), "--data-dir", data]
        # The limit bounds only the INBOX header path; a full sync downloads every message.
        figures["pelso sync, first"], out = timed(lambda: run(pelso + ["sync"], env).stdout)
        if f"synced {n} messages" not in out:
            raise RuntimeError(f"unexpected pelso sync output: {out!r}")
        figures["pelso sync, repeated"], _ = timed(lambda: run(pelso + ["sync"], env))

        maildir = os.path.join(work, f"mbsync-{n}")
        os.makedirs(maildir)
        config = os.path.join(work, f"mbsyncrc-{n}")
        mbsync_config(config, server.imaps_port, ca, maildir)
        figures["mbsync, first"], _ = timed(lambda: run(["mbsync", "-q", "-c", config, "-a"]))
        figures["mbsync, repeated"], _ = timed(lambda: run(["mbsync", "-q", "-c", config, "-a"]))

        nm_config = os.path.join(work, f"notmuch-config-{n}")
        with open(nm_config, "w") as f:
            f.write(f"[database]\npath={maildir}\n[user]\nname=Bench\nprimary_email=bench@localhost\n"
                    "[new]\ntags=inbox;\n[maildir]\nsynchronize_flags=false\n")
        nm_env = dict(os.environ, NOTMUCH_CONFIG=nm_config)
        figures["notmuch new (index)"], _ = timed(lambda: run(["notmuch", "new", "--quiet"], nm_env))

        searches = []
        for pelso_query, nm_query in QUERIES:
            if pelso_query.startswith("--from "):
                pelso_args = pelso + ["search", "", "--from", pelso_query.split(" ", 1)[1], "--limit", "50"]
            else:
                pelso_args = pelso + ["search", pelso_query, "--limit", "50"]
            nm_args = ["notmuch", "search", "--output=messages", "--limit=50", nm_query]
            hits = len(run(pelso_args, env).stdout.splitlines())
            nm_hits = len(run(nm_args, nm_env).stdout.splitlines())
            p = median_time(lambda: run(pelso_args, env), args.runs)
            m = median_time(lambda: run(nm_args, nm_env), args.runs)
            searches.append((pelso_query, hits, nm_hits, p, m))
    finally:
        server.stop()

    print(f"\n== {n} messages in INBOX ==")
    for name, seconds in figures.items():
        print(f"  {name:<36} {seconds * 1000:10.1f} ms")
    print("  ratios (pelso / other):")
    for mine, theirs in [("pelso sync, first", "bare fetch, header items"),
                         ("pelso sync, first", "bare fetch, header items + 8 KiB"),
                         ("pelso sync, first", "mbsync, first"),
                         ("pelso sync, first", "notmuch new (index)"),
                         ("pelso sync, repeated", "mbsync, repeated")]:
        print(f"    {mine} / {theirs}: {ratio(figures[mine], figures[theirs])}")
    print(f"  searches (median of {args.runs} runs, at most 50 results):")
    print(f"    {'query':<18} {'pelso hits':>10} {'notmuch hits':>12} {'pelso ms':>9} {'notmuch ms':>10} {'ratio':>7}")
    for query, hits, nm_hits, p, m in searches:
        print(f"    {query:<18} {hits:>10} {nm_hits:>12} {p * 1000:>9.1f} {m * 1000:>10.1f} {ratio(p, m):>7}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("sizes", nargs="*", type=int, default=[3000, 30000])
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    for tool in ("mbsync", "notmuch", "doveadm"):
        if not shutil.which(tool):
            sys.exit(f"sync_bench: {tool} is not installed (scripts/bootstrap installs it)")
    work = tempfile.mkdtemp(prefix="pelso-sync-bench-")
    os.chmod(work, 0o755)
    try:
        ca_dir = os.path.join(work, "ca")
        run([os.path.join(SUPPORT, "make-test-ca.sh"), ca_dir])
        for n in args.sizes:
            bench_size(n, args, work, ca_dir)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
