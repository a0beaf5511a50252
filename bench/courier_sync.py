#!/usr/bin/python3
"""Times the repeated `pelso sync` of an unchanged account on Courier-IMAP, a server without CONDSTORE,
beside a bare client reading each mailbox's UID and flag list once (`UID FETCH 1:* (UID FLAGS)`).

It starts a private Courier on 127.0.0.1 (tests/support/courier-instance.sh, with the server scripts/
bootstrap unpacked), writes N messages made by genmail.py (default 3000) into its INBOX and N/10 into
INBOX.Sent, signs an account in and syncs it once (untimed), then runs --runs interleaved rounds of:
  - `pelso sync` on the unchanged account, as a whole process;
  - a bare client (Python's ssl, no IMAP library): LOGIN, LIST, and for every mailbox an EXAMINE and one
    UID FETCH 1:* (UID FLAGS), then LOGOUT: the share of the server and the wire, which no client that
    reads the flags goes below.
One repeated sync is also recorded through a TLS relay (untimed) to count its commands: the SELECTs and
the flag-list FETCHes per mailbox. It prints min and median of each figure and their ratio.

Usage: /usr/bin/python3 bench/courier_sync.py [--build BUILD_DIR] [--runs R] [N]
Needs root (Courier's login and authentication daemons run in namespaces of their own; see the script).
The program it runs is BUILD_DIR/apps/cli/pelso-test-peers, which trusts PELSO_TEST_TRUST_ANCHORS.
"""
import argparse
import os
import re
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
import sync_bench  # noqa: E402  (the relay, the process helpers and the account set-up)

SOURCE = os.path.dirname(HERE)
SUPPORT = os.path.join(SOURCE, "tests", "support")
USER, PASSWORD = "test", "secret"


class Courier:
    def __init__(self, root, ca_dir, peers):
        self.root = root
        self.imap_port, self.imaps_port = sync_bench.free_port(), sync_bench.free_port()
        self.log = open(os.path.join(root, "instance.out"), "w")
        self.proc = subprocess.Popen(
            [os.path.join(SUPPORT, "courier-instance.sh"), root, str(self.imap_port), str(self.imaps_port),
             os.path.join(ca_dir, "server.crt"), os.path.join(ca_dir, "server.key"), peers],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        sync_bench.wait_for_port(self.imaps_port, 30)

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=10)
        self.log.close()


def bare_flag_lists(port, ca):
    """LOGIN, LIST, one EXAMINE and one UID FETCH 1:* (UID FLAGS) per mailbox, LOGOUT; seconds from the
    connection to the LOGOUT answer, and the messages listed."""
    t0 = time.perf_counter()
    ctx = ssl.create_default_context(cafile=ca)
    sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
    reader = sock.makefile("rb")
    reader.readline()
    tags = iter(range(1, 1 << 30))

    def command(text):
        tag = f"B{next(tags):04d}".encode()
        sock.sendall(tag + b" " + text.encode() + b"\r\n")
        lines = []
        while True:
            line = reader.readline()
            if not line:
                raise RuntimeError("the server closed the connection")
            lines.append(line)
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK"):
                    raise RuntimeError(f"{text}: {line!r}")
                return lines

    command(f"LOGIN {USER} {PASSWORD}")
    names = [line.rstrip(b"\r\n").rsplit(b" ", 1)[1].decode().strip('"') for line in command('LIST "" "*"')
             if line.startswith(b"* LIST ") and b"\\Noselect" not in line]
    listed = 0
    for name in names:
        command(f'EXAMINE "{name}"')
        listed += sum(1 for l in command("UID FETCH 1:* (UID FLAGS)") if b" FETCH " in l)
    command("LOGOUT")
    sock.close()
    return time.perf_counter() - t0, listed


def count_commands(files):
    """SELECT/EXAMINE and flag-list FETCH commands per mailbox in one sync's recorded connections."""
    per_mailbox = {}
    current = None
    for path in files:
        with open(path, "rb") as f:
            for raw in f.read().split(b"\r\n"):
                line = raw.decode("utf-8", "replace")
                m = re.match(r'^\S+ (?:SELECT|EXAMINE) "?([^"]*)"?', line, re.I)
                if m:
                    current = m.group(1)
                    per_mailbox.setdefault(current, [0, 0])[0] += 1
                elif re.match(r"^\S+ (?:UID )?FETCH \S+ \(UID FLAGS\)", line, re.I) and current:
                    per_mailbox[current][1] += 1
    return per_mailbox


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("n", nargs="?", type=int, default=3000)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    peers = os.environ.get("PELSO_IMAP_PEERS_DIR", os.path.join(SOURCE, "build", "_deps", "imap-peers"))
    pelso = [os.path.join(build, "apps", "cli", "pelso-test-peers")]

    work = tempfile.mkdtemp(prefix="pelso-courier-bench.")
    os.chmod(work, 0o755)
    server = None
    try:
        ca_dir = os.path.join(work, "ca")
        sync_bench.run([os.path.join(SUPPORT, "make-test-ca.sh"), ca_dir])
        ca = os.path.join(ca_dir, "ca.crt")
        root = os.path.join(work, "courier")
        maildir = os.path.join(root, "home", USER, "Maildir")
        os.makedirs(os.path.dirname(maildir))
        # Filled before the server starts: its start script hands the folders to the mail user.
        sync_bench.run(["maildirmake.courier", maildir])
        for folder in ("Sent", "Drafts", "Trash"):
            sync_bench.run(["maildirmake.courier", "-f", folder, maildir])
        sync_bench.run([sys.executable, os.path.join(HERE, "genmail.py"), maildir, str(args.n)])
        sync_bench.run([sys.executable, os.path.join(HERE, "genmail.py"), os.path.join(maildir, ".Sent"),
                        str(max(1, args.n // 10)), "7"])
        server = Courier(root, ca_dir, peers)
        env = dict(os.environ, PELSO_TEST_TRUST_ANCHORS=ca)

        data = os.path.join(work, "data")
        sync_bench.run([os.path.join(build, "bench", "bench_sync_account"), data, "127.0.0.1",
                        str(server.imaps_port), USER, PASSWORD])
        first, _ = sync_bench.timed(lambda: sync_bench.run(pelso + ["--data-dir", data, "sync"], env))
        print(f"courier, {args.n} messages in INBOX and {max(1, args.n // 10)} in INBOX.Sent: first sync "
              f"{first:.2f} s (untimed warm-up)", file=sys.stderr, flush=True)

        # One repeated sync's commands, through a relay.
        proxy = sync_bench.CaptureProxy(server.imaps_port, ca_dir, ca, os.path.join(work, "commands"))
        recorded = os.path.join(work, "recorded")
        sync_bench.run([os.path.join(build, "bench", "bench_sync_account"), recorded, "127.0.0.1", str(proxy.port),
                        USER, PASSWORD])
        sync_bench.run(pelso + ["--data-dir", recorded, "sync"], env)
        before = len(proxy.files)
        sync_bench.run(pelso + ["--data-dir", recorded, "sync"], env)
        time.sleep(0.5)
        counts = count_commands(proxy.files[before:])
        proxy.stop()

        pelso_times, bare_times = [], []
        listed = 0
        for _ in range(args.runs):
            t, _ = sync_bench.timed(lambda: sync_bench.run(pelso + ["--data-dir", data, "sync"], env))
            pelso_times.append(t)
            t, listed = bare_flag_lists(server.imaps_port, ca)
            bare_times.append(t)

        print("repeated sync of the unchanged account, per mailbox: selects / flag-list fetches")
        for name, (selects, fetches) in sorted(counts.items()):
            print(f"  {name:<16} {selects} / {fetches}")
        print(f"runs: {args.runs}; messages listed by the bare client: {listed}")
        print(f"  pelso sync (repeated)             min {min(pelso_times):7.3f} s  median "
              f"{statistics.median(pelso_times):7.3f} s")
        print(f"  bare UID FETCH 1:* (UID FLAGS)    min {min(bare_times):7.3f} s  median "
              f"{statistics.median(bare_times):7.3f} s")
        print(f"  ratio pelso / bare (medians)      {statistics.median(pelso_times) / statistics.median(bare_times):.1f}")
    finally:
        if server:
            server.stop()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
