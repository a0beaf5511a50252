#!/usr/bin/python3
"""Times `pelso sync` on Courier-IMAP and Cyrus IMAP beside a bare client's one-command fetch of the same items.

For each server it starts a private instance on 127.0.0.1 (tests/support/courier-instance.sh and
cyrus-instance.sh, with the servers scripts/bootstrap unpacked), writes N messages made by genmail.py
(default 3000) into its INBOX and N/10 into its Sent mailbox, and reads them once with a bare client so
that no measurement pays for the server's first look at them. Then it runs --runs interleaved rounds of:
  - `pelso sync` on a fresh account (first sync), as a whole process;
  - a bare client (Python's ssl, no IMAP library): LOGIN, LIST, and for every mailbox an EXAMINE and one
    UID FETCH 1:* (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER]), then LOGOUT;
  - `pelso sync` again on an account synced before (repeated sync of an unchanged account);
  - the bare client reading each mailbox's UIDs and flags once: EXAMINE and UID FETCH 1:* (UID FLAGS).
The bare client sets TCP_NODELAY and acknowledges the server's bytes at once (TCP_QUICKACK before each
read), so that its figures are the share of the server and the wire, which no client goes below: without
it Courier and Cyrus hold the rest of a reply written in pieces until the first piece is acknowledged.
Each bare figure is also taken with a plain socket, as the simplest client leaves it.
One first and one repeated sync are also recorded through a TLS relay (untimed) to count their commands,
and each round times bench_imap_replay sending them again one at a time: what those commands cost the
server and the wire, without pelso's own work.
With --baseline the same rounds also time that build's `pelso sync`, for a before and after in one run.
It prints min and median of each figure, the ratios pelso / bare, and both servers side by side.

Usage: /usr/bin/python3 bench/courier_sync.py [--build BUILD_DIR] [--baseline BUILD_DIR] [--runs R]
                                              [--servers courier,cyrus] [N]
Needs root (Courier's login and Cyrus's master change users; see the two scripts).
The program it runs is BUILD_DIR/apps/cli/pelso-test-peers, which trusts PELSO_TEST_TRUST_ANCHORS.
"""
import argparse
import collections
import glob
import os
import re
import secrets
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sync_bench  # noqa: E402  (the relay, the process helpers)

SOURCE = os.path.dirname(HERE)
SUPPORT = os.path.join(SOURCE, "tests", "support")
USER, PASSWORD = "test", "secret"
HEADER_FETCH = "UID FETCH 1:* (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])"
FLAG_FETCH = "UID FETCH 1:* (UID FLAGS)"
START_LIMIT_S = 60


def stop_group(proc, log):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    proc.wait(timeout=20)
    log.close()


class Courier:
    name = "courier"

    def __init__(self, root, ca_dir, peers, n):
        self.root = root
        maildir = os.path.join(root, "home", USER, "Maildir")
        os.makedirs(os.path.dirname(maildir))
        # Filled before the server starts: its start script hands the folders to the mail user.
        sync_bench.run(["maildirmake.courier", maildir])
        for folder in ("Sent", "Drafts", "Trash"):
            sync_bench.run(["maildirmake.courier", "-f", folder, maildir])
        sync_bench.run([sys.executable, os.path.join(HERE, "genmail.py"), maildir, str(n)])
        sync_bench.run([sys.executable, os.path.join(HERE, "genmail.py"), os.path.join(maildir, ".Sent"),
                        str(sent_count(n)), "7"])
        self.imap_port, self.imaps_port = sync_bench.free_port(), sync_bench.free_port()
        self.log = open(os.path.join(root, "instance.out"), "w")
        self.proc = subprocess.Popen(
            [os.path.join(SUPPORT, "courier-instance.sh"), root, str(self.imap_port), str(self.imaps_port),
             os.path.join(ca_dir, "server.crt"), os.path.join(ca_dir, "server.key"), peers],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        sync_bench.wait_for_port(self.imaps_port, START_LIMIT_S)

    def stop(self):
        stop_group(self.proc, self.log)


class Cyrus:
    name = "cyrus"

    def __init__(self, root, ca_dir, peers, n):
        self.root = root
        self.imap_port, self.imaps_port = sync_bench.free_port(), sync_bench.free_port()
        servername = "pelso-bench-" + secrets.token_hex(4)
        self.log = open(os.path.join(root, "instance.out"), "w")
        self.proc = subprocess.Popen(
            [os.path.join(SUPPORT, "cyrus-instance.sh"), os.path.join(root, "instance"), str(self.imap_port),
             str(self.imaps_port), os.path.join(ca_dir, "server.crt"), os.path.join(ca_dir, "server.key"), peers,
             servername],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_for_greeting(self.imap_port, servername)
            sync_bench.wait_for_port(self.imaps_port, START_LIMIT_S)
            # Cyrus keeps its mail in its own store: the generated messages go in by APPEND.
            for mailbox, count, seed in (("INBOX", n, "42"), ("Sent", sent_count(n), "7")):
                maildir = os.path.join(root, "generated-" + mailbox)
                sync_bench.run([sys.executable, os.path.join(HERE, "genmail.py"), maildir, str(count), seed])
                append_maildir(self.imap_port, mailbox, maildir)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        stop_group(self.proc, self.log)


SERVERS = {"courier": Courier, "cyrus": Cyrus}


def sent_count(n):
    return max(1, n // 10)


def wait_for_greeting(port, text):
    deadline = time.monotonic() + START_LIMIT_S
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                if text.encode() in s.recv(4096):
                    return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"no server greeting with {text} on port {port}")


class BareSession:
    """One IMAP session as the simplest client writes it: a command, then its reply to the tagged line."""

    def __init__(self, port, ca=None, quick=True):
        sock = socket.create_connection(("127.0.0.1", port))
        self.quick = quick
        if quick:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = ssl.create_default_context(cafile=ca).wrap_socket(sock, server_hostname="localhost") if ca else sock
        self.pending = b""
        self.readline()
        self.tags = iter(range(1, 1 << 30))

    def fill(self):
        # Linux delays its acknowledgements on a connection that answers each reply with a request, and
        # leaves the quick mode on its own: it is set again before every read.
        if self.quick:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        data = self.sock.recv(1 << 16)
        if not data:
            raise RuntimeError("the server closed the connection")
        self.pending += data

    def readline(self):
        while (end := self.pending.find(b"\n")) < 0:
            self.fill()
        line, self.pending = self.pending[:end + 1], self.pending[end + 1:]
        return line

    def read(self, n):
        while len(self.pending) < n:
            self.fill()
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def reply(self, tag, what):
        """The reply's lines, each literal's bytes appended to the line that announced it."""
        lines = []
        while True:
            line = self.readline()
            m = re.search(rb"\{(\d+)\}\r\n$", line)
            if m:
                line += self.read(int(m.group(1)))
            lines.append(line)
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK"):
                    raise RuntimeError(f"{what}: {line!r}")
                return lines

    def command(self, text):
        tag = f"B{next(self.tags):04d}".encode()
        self.sock.sendall(tag + b" " + text.encode() + b"\r\n")
        return self.reply(tag, text)

    def append(self, mailbox, flags, message):
        tag = f"B{next(self.tags):04d}".encode()
        self.sock.sendall(tag + f' APPEND "{mailbox}" ({flags}) {{{len(message)}+}}\r\n'.encode() + message + b"\r\n")
        self.reply(tag, "APPEND")

    def close(self):
        self.sock.close()


def append_maildir(port, mailbox, maildir):
    """APPENDs every message of a genmail.py Maildir, oldest first, with its Seen and Flagged flags."""
    session = BareSession(port)
    session.command(f"LOGIN {USER} {PASSWORD}")
    for path in sorted(glob.glob(os.path.join(maildir, "cur", "*"))):
        info = path.rsplit(":2,", 1)[1] if ":2," in path else ""
        flags = " ".join(f for letter, f in (("S", "\\Seen"), ("F", "\\Flagged")) if letter in info)
        with open(path, "rb") as f:
            session.append(mailbox, flags, f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
    session.command("LOGOUT")
    session.close()


def bare_fetch_all(port, ca, fetch, quick=True):
    """LOGIN, LIST, one EXAMINE and the one FETCH command per mailbox, LOGOUT; seconds from the connection
    to the LOGOUT answer, and the messages the FETCHes returned. QUICK: with TCP_NODELAY and TCP_QUICKACK."""
    t0 = time.perf_counter()
    session = BareSession(port, ca, quick)
    session.command(f"LOGIN {USER} {PASSWORD}")
    names = [line.rstrip(b"\r\n").rsplit(b" ", 1)[1].decode().strip('"') for line in session.command('LIST "" "*"')
             if line.startswith(b"* LIST ") and b"\\Noselect" not in line]
    listed = 0
    for name in names:
        session.command(f'EXAMINE "{name}"')
        # Distinct UIDs: a server may add a FETCH of its own (a flag it changed) to a reply.
        listed += len({m.group(1) for line in session.command(fetch)
                       for m in [re.match(rb"\* \d+ FETCH \(.*?\bUID (\d+)", line, re.S)] if m})
    session.command("LOGOUT")
    session.close()
    return time.perf_counter() - t0, listed


def count_commands(files):
    """The commands of one sync's recorded connections, by kind."""
    kinds = collections.Counter()
    for path in files:
        with open(path, "rb") as f:
            for raw in f.read().split(b"\r\n"):
                line = raw.decode("utf-8", "replace")
                m = re.match(r"^[A-Z]\d{4,} (UID )?([A-Z]+)", line)
                if not m:
                    continue
                kind = (m.group(1) or "") + m.group(2)
                if kind == "FETCH" and "(UID FLAGS" in line:
                    kind = "FETCH (inventory)"
                elif kind == "UID FETCH":
                    parts = [what for what, item in (("metadata", "BODYSTRUCTURE"), ("snippets", "BODY.PEEK[]<"))
                             if item in line]
                    kind = f"UID FETCH ({' and '.join(parts)})" if parts else "UID FETCH " + line[line.find(" (") + 1:]
                kinds[kind] += 1
    return kinds


def describe_commands(kinds):
    total = sum(kinds.values())
    return f"{total} commands: " + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]))


def bench_server(kind, args, work, ca_dir, peers):
    n = args.n
    total = n + sent_count(n)
    ca = os.path.join(ca_dir, "ca.crt")
    root = os.path.join(work, kind)
    os.makedirs(root)
    os.chmod(root, 0o755)
    print(f"{kind}: starting with {n} messages in INBOX and {sent_count(n)} in Sent", file=sys.stderr, flush=True)
    server = SERVERS[kind](root, ca_dir, peers, n)
    env = dict(os.environ, PELSO_TEST_TRUST_ANCHORS=ca)
    builds = [("pelso", args.build)] + ([("baseline", args.baseline)] if args.baseline else [])
    f = sync_bench.Figures()
    loads = [sync_bench.load_average()]
    try:
        _, listed = bare_fetch_all(server.imaps_port, ca, HEADER_FETCH)
        if listed != total:
            raise RuntimeError(f"{kind} holds {listed} messages, not {total}")

        def fresh_account(label, build, port):
            data = os.path.join(work, f"{kind}-{label}-{secrets.token_hex(4)}")
            sync_bench.run([os.path.join(build, "bench", "bench_sync_account"), data, "127.0.0.1", str(port),
                            USER, PASSWORD])
            return data

        def pelso_sync(build, data, expect=None):
            t, _, out = sync_bench.measured([os.path.join(build, "apps", "cli", "pelso-test-peers"), "--data-dir", data,
                                             "sync"], env)
            if expect is not None and f"synced {expect} messages" not in out:
                raise RuntimeError(f"unexpected sync output: {out!r}")
            return t

        # One first and one repeated sync's commands, through a relay: counted, and sent again by
        # bench_imap_replay in the rounds (the floor of a client sending those commands one at a time).
        proxy = sync_bench.CaptureProxy(server.imaps_port, ca_dir, ca, os.path.join(work, f"{kind}-commands"))
        commands, captures = {}, {}
        try:
            recorded = fresh_account("recorded", args.build, proxy.port)
            for which in ("first", "repeated"):
                before = len(proxy.files)
                pelso_sync(args.build, recorded)
                time.sleep(0.5)  # the relay writes its file until the server's side closes
                captures[which] = proxy.files[before:]
                commands[which] = count_commands(captures[which])
        finally:
            proxy.stop()
        replay = [os.path.join(args.build, "bench", "bench_imap_replay"), "127.0.0.1", str(server.imaps_port), ca]

        kept = {}
        for label, build in builds:
            kept[label] = fresh_account(label, build, server.imaps_port)
            pelso_sync(build, kept[label], total)
        for _ in range(args.runs):
            for label, build in builds:
                data = fresh_account(label, build, server.imaps_port)
                f.add(f"{label} sync, first", pelso_sync(build, data, total))
                subprocess.run(["rm", "-rf", data])
            t, listed = bare_fetch_all(server.imaps_port, ca, HEADER_FETCH)
            f.add("bare header fetch", t)
            t, listed = bare_fetch_all(server.imaps_port, ca, HEADER_FETCH, quick=False)
            f.add("plain bare header fetch", t)
            f.add("replay of the first sync's commands", sync_bench.measured(replay + captures["first"])[0])
            for label, build in builds:
                f.add(f"{label} sync, repeated", pelso_sync(build, kept[label], 0))
            t, listed = bare_fetch_all(server.imaps_port, ca, FLAG_FETCH)
            f.add("bare flag fetch", t)
            t, listed = bare_fetch_all(server.imaps_port, ca, FLAG_FETCH, quick=False)
            f.add("plain bare flag fetch", t)
            f.add("replay of the repeated sync's commands", sync_bench.measured(replay + captures["repeated"])[0])
            loads.append(sync_bench.load_average())
    finally:
        server.stop()

    print(f"\n== {kind}: {n} messages in INBOX and {sent_count(n)} in Sent ({args.runs} interleaved rounds; "
          f"load average {' / '.join(loads)}) ==")
    labels = {"bare header fetch": f"bare {HEADER_FETCH} per mailbox",
              "plain bare header fetch": "  the same, plain socket (no TCP_NODELAY, no TCP_QUICKACK)",
              "bare flag fetch": f"bare {FLAG_FETCH} per mailbox",
              "plain bare flag fetch": "  the same, plain socket (no TCP_NODELAY, no TCP_QUICKACK)"}
    print(f"  {'measurement':<88} {'min s':>8} {'median s':>8}")
    for name in f.times:
        print(f"  {labels.get(name, name):<88} {f.min(name):8.3f} {f.median(name):8.3f}")
    for which, kinds in commands.items():
        print(f"  {which} sync: {describe_commands(kinds)}")
    pairs = []
    for label, _ in builds:
        pairs += [(f"{label} sync, first", "bare header fetch"), (f"{label} sync, first", "plain bare header fetch"),
                  (f"{label} sync, first", "replay of the first sync's commands"),
                  (f"{label} sync, repeated", "bare flag fetch"), (f"{label} sync, repeated", "plain bare flag fetch"),
                  (f"{label} sync, repeated", "replay of the repeated sync's commands")]
    print("  ratios (min / min, median / median):")
    for a, b in pairs:
        print(f"    {a} / {b}: {sync_bench.ratio(f.min(a), f.min(b))}, {sync_bench.ratio(f.median(a), f.median(b))}")
    sys.stdout.flush()
    return f


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--baseline", help="a second build directory, timed beside --build in every round")
    parser.add_argument("--runs", type=int, default=5, help="interleaved rounds per server")
    parser.add_argument("--servers", default="courier,cyrus", help="which servers, comma-separated")
    parser.add_argument("n", nargs="?", type=int, default=3000)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    kinds = [k for k in args.servers.split(",") if k]
    for k in kinds:
        if k not in SERVERS:
            sys.exit(f"courier_sync: unknown server {k!r} (courier, cyrus)")
    peers = os.environ.get("PELSO_IMAP_PEERS_DIR", os.path.join(SOURCE, "build", "_deps", "imap-peers"))

    work = tempfile.mkdtemp(prefix="pelso-courier-bench.")
    os.chmod(work, 0o755)
    figures = {}
    try:
        ca_dir = os.path.join(work, "ca")
        sync_bench.run([os.path.join(SUPPORT, "make-test-ca.sh"), ca_dir])
        for kind in kinds:
            figures[kind] = bench_server(kind, args, work, ca_dir, peers)
    finally:
        subprocess.run(["rm", "-rf", work])

    labels = ["pelso"] + (["baseline"] if args.baseline else [])
    print(f"\n== side by side: medians in s, {args.n} messages in INBOX and {sent_count(args.n)} in Sent; bare: with "
          f"quick acknowledgements / plain socket ==")
    print(f"  {'server':<8} {'build':<9} {'first sync':>10} {'bare header fetch':>17} {'ratio':>13}   "
          f"{'repeated sync':>13} {'bare flag fetch':>15} {'ratio':>13}")
    for kind, f in figures.items():
        for label in labels:
            first, repeated = f.median(f"{label} sync, first"), f.median(f"{label} sync, repeated")
            header, plain_header = f.median("bare header fetch"), f.median("plain bare header fetch")
            flags, plain_flags = f.median("bare flag fetch"), f.median("plain bare flag fetch")
            print(f"  {kind:<8} {label:<9} {first:10.3f} {header:8.3f} / {plain_header:6.3f} "
                  f"{first / header:5.2f}x / {first / plain_header:5.2f}x   {repeated:13.3f} {flags:6.3f} / {plain_flags:6.3f} "
                  f"{repeated / flags:5.2f}x / {repeated / plain_flags:5.2f}x")


if __name__ == "__main__":
    main()
