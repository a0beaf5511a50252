#!/usr/bin/python3
"""Times `pelso sync` and `pelso search` against tools that do the same work on the same messages.

For each mailbox size N (default 3000, 30000 and 100000) it generates N messages with genmail.py into the
INBOX of a private Dovecot on 127.0.0.1 (the test peers' scripts: tests/support/make-test-ca.sh and
dovecot-instance.sh), then runs rounds (--rounds, default 3) of, in this order:
  - a bare IMAP fetch of the header items `pelso sync` asks for (one UID FETCH 1:* over TLS, Python's
    imaplib), alone and together with the 8192-byte partial bodies pelso reads for its snippets;
  - `pelso sync` on a fresh data directory (first) and again (repeated, nothing changed), and the same
    with the --baseline build when one is given;
  - the IMAP commands of that repeated sync sent by a bare client (the server's and the wire's share);
  - bench_imap_replay (bench/imap_replay.cpp, OpenSSL and nothing else) sending again, one at a time, the
    exact commands of pelso's first and repeated sync, recorded once per size through a TLS relay: the
    floor any client sending those commands meets, timed as a whole process like pelso;
  - `mbsync` (isync) pulling the same INBOX into a fresh Maildir (first and repeated); mbsync copies
    whole messages, pelso headers and the first 8 KiB;
  - `notmuch new` over the pulled Maildir, beside pelso's first sync, which also builds its index.
Then each search runs --runs times as a whole process with `pelso search` (and the baseline) interleaved
with `notmuch search`, and `pelso account list` interleaved with `sqlite3 pelso.db 'select 1'`.
Interleaving spreads the load of a shared machine over every tool alike. It prints min and median of
each figure, the peak RSS of every pelso, mbsync and notmuch process, the ratios pelso / other, and the
load average while it ran.

With --repeated-only it fills each store once, untimed, and then times only the repeated sync: --runs
interleaved runs of `pelso sync` on the unchanged account (and the baseline's), bench_imap_replay sending
its recorded commands, and the bare client sending them, for the ratio pelso / replay with more samples
than whole rounds give.

Usage: /usr/bin/python3 bench/sync_bench.py [--build BUILD_DIR] [--baseline BUILD_DIR] [--rounds R]
                                            [--runs R] [--search-only | --sync-only | --repeated-only] [N ...]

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
import threading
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


def warmed_server(n, work, ca_dir, fill):
    """A private Dovecot in WORK serving the N messages FILL(maildir) writes into its INBOX, its index and
    header cache built: Dovecot builds them on the first read, which no tool should pay."""
    root = os.path.join(work, f"dovecot-{n}")
    os.makedirs(root)
    os.chmod(root, 0o755)
    # Filled before the server starts: its start script hands the Maildir to the mail user.
    fill(os.path.join(root, "home", USER, "Maildir"))
    server = Dovecot(root, ca_dir)
    try:
        server.doveadm("force-resync", "-u", USER, "INBOX")
        bare_fetch(server.imaps_port, os.path.join(ca_dir, "ca.crt"), HEADER_ITEMS + " " + SNIPPET_ITEMS)
    except BaseException:
        server.stop()
        raise
    return server


def generated(n):
    """A FILL for warmed_server: N messages made by genmail.py."""
    return lambda maildir: run([sys.executable, os.path.join(HERE, "genmail.py"), maildir, str(n)])


# Sequence numbers per flag-delta FETCH of a repeated sync, newest first.
DELTA_PAGE = 500


def bare_repeated_sync(port, ca):
    """The commands a repeated `pelso sync` of an unchanged account sends, from a bare client: sign-in,
    CAPABILITY, LIST, then for every listed mailbox a SELECT (CONDSTORE), its CHANGEDSINCE pages and the
    second SELECT, and LOGOUT. Timed from the connection to the LOGOUT answer, without the interpreter's
    start: the share of the server and the wire in a repeated sync, which no client can go below."""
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
    command("CAPABILITY")
    names = [line.rstrip(b"\r\n").rsplit(b" ", 1)[1].decode() for line in command('LIST "" "*"')
             if line.startswith(b"* LIST ") and b"\\Noselect" not in line]
    for name in names:
        select = f'SELECT "{name}" (CONDSTORE)'
        lines = command(select)
        exists = next(int(l.split()[1]) for l in lines if l.rstrip().endswith(b"EXISTS"))
        modseq = next(l.split(b"HIGHESTMODSEQ ")[1].split(b"]")[0].decode() for l in lines if b"HIGHESTMODSEQ" in l)
        last = exists
        while last >= 1:
            first = max(1, last - DELTA_PAGE + 1)
            command(f"FETCH {first}:{last} (UID FLAGS MODSEQ) (CHANGEDSINCE {modseq})")
            last = first - 1
        command(select)
    command("LOGOUT")
    sock.close()
    return time.perf_counter() - t0


class CaptureProxy:
    """A TLS relay on 127.0.0.1 in front of the server that records what its clients send, one file per
    connection: the command sequence of a `pelso sync`, which bench_imap_replay sends again. Untimed; it
    presents the server's own test certificate, so pelso trusts it as it trusts the server."""

    def __init__(self, upstream_port, ca_dir, ca, out_prefix):
        self.upstream_port, self.ca, self.out_prefix = upstream_port, ca, out_prefix
        self.server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_ctx.load_cert_chain(os.path.join(ca_dir, "server.crt"), os.path.join(ca_dir, "server.key"))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.files = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            path = f"{self.out_prefix}-{len(self.files)}"
            self.files.append(path)
            threading.Thread(target=self._relay, args=(conn, path), daemon=True).start()

    def _relay(self, conn, path):
        # Without NODELAY each relayed command waits for the peer's delayed acknowledgement.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client = self.server_ctx.wrap_socket(conn, server_side=True)
        ctx = ssl.create_default_context(cafile=self.ca)
        upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
        upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        server = ctx.wrap_socket(upstream, server_hostname="localhost")
        with open(path, "wb") as record:
            def pump(src, dst, sink):
                try:
                    while True:
                        data = src.recv(65536)
                        if not data:
                            break
                        if sink:
                            sink.write(data)
                        dst.sendall(data)
                except OSError:
                    pass
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            back = threading.Thread(target=pump, args=(server, client, None), daemon=True)
            back.start()
            pump(client, server, record)
            back.join()
        client.close()
        server.close()

    def stop(self):
        self.listener.close()


def record_syncs(build, server, ca_dir, work, n, syncs):
    """The commands of SYNCS `pelso sync`s one after the other on a fresh account, recorded (untimed) through a
    CaptureProxy in front of SERVER: for each sync, the files of its connections."""
    ca = os.path.join(ca_dir, "ca.crt")
    proxy = CaptureProxy(server.imaps_port, ca_dir, ca, os.path.join(work, f"commands-{n}"))
    captures = []
    try:
        data = os.path.join(work, f"capture-{n}")
        run([os.path.join(build, "bench", "bench_sync_account"), data, "127.0.0.1", str(proxy.port), USER, PASSWORD])
        for _ in range(syncs):
            before = len(proxy.files)
            run([os.path.join(build, "apps", "cli", "pelso-test-peers"), "--data-dir", data, "sync"],
                dict(os.environ, PELSO_TEST_TRUST_ANCHORS=ca))
            # The relay writes its file until the server's side closes, just after pelso ends.
            time.sleep(0.5)
            captures.append(proxy.files[before:])
        shutil.rmtree(data, ignore_errors=True)
    finally:
        proxy.stop()
    return captures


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


class Figures:
    """Seconds and peak resident sizes of repeated measurements, by name, in first-seen order."""

    def __init__(self):
        self.times, self.rss = {}, {}

    def add(self, name, seconds, rss_kib=None):
        # Each figure as it comes, so a long run that is stopped still leaves what it measured.
        peak = f", peak RSS {rss_kib / 1024:.1f} MiB" if rss_kib is not None else ""
        print(f"  .. {name}: {seconds * 1000:.1f} ms{peak}", file=sys.stderr, flush=True)
        self.times.setdefault(name, []).append(seconds)
        if rss_kib is not None:
            self.rss.setdefault(name, []).append(rss_kib)

    def min(self, name):
        return min(self.times[name])

    def median(self, name):
        return statistics.median(self.times[name])


def measured(argv, env=None, check=True, rss=False):
    """Runs a program to its end; returns (seconds, peak RSS in KiB or None, stdout).

    The peak comes from GNU time, whose child is forked from a small process: a child forked from
    Python itself would report Python's own size as its peak whenever the program stays below it.
    """
    report = None
    if rss:
        fd, report = tempfile.mkstemp(prefix="pelso-bench-rss-")
        os.close(fd)
        argv = ["/usr/bin/time", "-q", "-f", "%M", "-o", report] + list(argv)
    try:
        t0 = time.perf_counter()
        proc = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        seconds = time.perf_counter() - t0
        if check and proc.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed ({proc.returncode}): {proc.stderr.strip()}")
        peak = None
        if report:
            with open(report) as fh:
                peak = int(fh.read().split()[-1])
        return seconds, peak, proc.stdout
    finally:
        if report:
            os.unlink(report)


def ratio(a, b):
    return f"{a / b:.2f}x" if b > 0 else "n/a"


def load_average():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def prepare_search_only(n, builds, work, server, env, ca, data_dirs, fresh_account, pelso_cmd):
    """--search-only: the stores the searches read, filled once and untimed (a pelso sync per build, an
    mbsync pull and notmuch's index of it). Returns notmuch's environment."""
    for label, build in builds:
        data = data_dirs[label] = fresh_account(label, build, 0)
        out = run(pelso_cmd(build, data) + ["sync"], env).stdout
        if f"synced {n} messages" not in out:
            raise RuntimeError(f"unexpected {label} sync output: {out!r}")
    maildir = os.path.join(work, f"mbsync-{n}")
    os.makedirs(maildir)
    config = os.path.join(work, f"mbsyncrc-{n}")
    mbsync_config(config, server.imaps_port, ca, maildir)
    run(["mbsync", "-q", "-c", config, "-a"])
    nm_config = os.path.join(work, f"notmuch-config-{n}")
    with open(nm_config, "w") as fh:
        fh.write(f"[database]\npath={maildir}\n[user]\nname=Bench\nprimary_email=bench@localhost\n"
                 "[new]\ntags=inbox;\n[maildir]\nsynchronize_flags=false\n")
    nm_env = dict(os.environ, NOTMUCH_CONFIG=nm_config)
    run(["notmuch", "new", "--quiet"], nm_env)
    return nm_env


def bench_size(n, args, work, ca_dir):
    ca = os.path.join(ca_dir, "ca.crt")
    server = warmed_server(n, work, ca_dir, generated(n))
    f = Figures()
    builds = [("pelso", args.build)] + ([("baseline", args.baseline)] if args.baseline else [])
    env = dict(os.environ, PELSO_TEST_TRUST_ANCHORS=ca)
    loads = [load_average()]
    searches = []
    try:
        def fresh_account(label, build, rnd):
            data = os.path.join(work, f"{label}-{n}-{rnd}")
            run([os.path.join(build, "bench", "bench_sync_account"), data, "127.0.0.1", str(server.imaps_port),
                 USER, PASSWORD])
            return data

        def pelso_cmd(build, data):
            return [os.path.join(build, "apps", "cli", "pelso-test-peers"), "--data-dir", data]

        # The commands of a first and a repeated `pelso sync`, recorded once (untimed) through a relay; the
        # rounds time bench_imap_replay sending them again, one at a time, beside pelso.
        replay = os.path.join(args.build, "bench", "bench_imap_replay")
        captures = dict(zip(("first", "repeated"), record_syncs(args.build, server, ca_dir, work, n, 2)))
        for kind, files in captures.items():
            out = run([replay, "127.0.0.1", str(server.imaps_port), ca] + files).stdout.strip()
            print(f"  {kind} sync's commands: {out}", file=sys.stderr, flush=True)

        nm_env = None
        data_dirs = {}
        if args.search_only:
            nm_env = prepare_search_only(n, builds, work, server, env, ca, data_dirs, fresh_account, pelso_cmd)
        if args.repeated_only:
            for label, build in builds:
                data = data_dirs[label] = fresh_account(label, build, 0)
                out = run(pelso_cmd(build, data) + ["sync"], env).stdout
                if f"synced {n} messages" not in out:
                    raise RuntimeError(f"unexpected {label} sync output: {out!r}")
            for _ in range(args.runs):
                for label, build in builds:
                    t, rss, _ = measured(pelso_cmd(build, data_dirs[label]) + ["sync"], env, rss=True)
                    f.add(f"{label} sync, repeated", t, rss)
                t, rss, _ = measured([replay, "127.0.0.1", str(server.imaps_port), ca] + captures["repeated"], rss=True)
                f.add("bare replay, repeated-sync commands", t, rss)
                f.add("bare repeated-sync commands", bare_repeated_sync(server.imaps_port, ca))
            loads.append(load_average())
        # Rounds interleave every tool, so a burst of load on the shared machine touches all of them alike.
        for rnd in range(0 if args.search_only or args.repeated_only else args.rounds):
            t, count = timed(lambda: bare_fetch(server.imaps_port, ca, HEADER_ITEMS))
            if count != n:
                raise RuntimeError(f"the bare fetch saw {count} of {n} messages")
            f.add("bare fetch, header items", t)
            t, _ = timed(lambda: bare_fetch(server.imaps_port, ca, HEADER_ITEMS + " " + SNIPPET_ITEMS))
            f.add("bare fetch, header items + 8 KiB", t)

            for label, build in builds:
                if label in data_dirs:
                    shutil.rmtree(data_dirs[label], ignore_errors=True)
                data = data_dirs[label] = fresh_account(label, build, rnd)
                t, rss, out = measured(pelso_cmd(build, data) + ["sync"], env, rss=True)
                if f"synced {n} messages" not in out:
                    raise RuntimeError(f"unexpected {label} sync output: {out!r}")
                f.add(f"{label} sync, first", t, rss)
                t, rss, _ = measured(pelso_cmd(build, data) + ["sync"], env, rss=True)
                f.add(f"{label} sync, repeated", t, rss)
            f.add("bare repeated-sync commands", bare_repeated_sync(server.imaps_port, ca))
            for kind, files in captures.items():
                t, rss, _ = measured([replay, "127.0.0.1", str(server.imaps_port), ca] + files, rss=True)
                f.add(f"bare replay, {kind}-sync commands", t, rss)

            maildir = os.path.join(work, f"mbsync-{n}")
            shutil.rmtree(maildir, ignore_errors=True)
            os.makedirs(maildir)
            config = os.path.join(work, f"mbsyncrc-{n}")
            mbsync_config(config, server.imaps_port, ca, maildir)
            t, rss, _ = measured(["mbsync", "-q", "-c", config, "-a"], rss=True)
            f.add("mbsync, first", t, rss)
            t, rss, _ = measured(["mbsync", "-q", "-c", config, "-a"], rss=True)
            f.add("mbsync, repeated", t, rss)

            nm_config = os.path.join(work, f"notmuch-config-{n}")
            with open(nm_config, "w") as fh:
                fh.write(f"[database]\npath={maildir}\n[user]\nname=Bench\nprimary_email=bench@localhost\n"
                         "[new]\ntags=inbox;\n[maildir]\nsynchronize_flags=false\n")
            nm_env = dict(os.environ, NOTMUCH_CONFIG=nm_config)
            t, rss, _ = measured(["notmuch", "new", "--quiet"], nm_env, rss=True)
            f.add("notmuch new (index)", t, rss)
            loads.append(load_average())

        # Whole processes, interleaved: pelso (and the baseline) beside notmuch on the same mail.
        for pelso_query, nm_query in ([] if args.sync_only else QUERIES):
            argvs = {}
            for label, build in builds:
                cmd = pelso_cmd(build, data_dirs[label])
                if pelso_query.startswith("--from "):
                    argvs[label] = cmd + ["search", "", "--from", pelso_query.split(" ", 1)[1], "--limit", "50"]
                else:
                    argvs[label] = cmd + ["search", pelso_query, "--limit", "50"]
            argvs["notmuch"] = ["notmuch", "search", "--output=messages", "--limit=50", nm_query]
            hits = {k: len(run(v, nm_env if k == "notmuch" else env).stdout.splitlines()) for k, v in argvs.items()}
            for _ in range(args.runs):
                for k, v in argvs.items():
                    t, _, _ = measured(v, nm_env if k == "notmuch" else env)
                    f.add(f"search {pelso_query!r}: {k}", t)
            searches.append((pelso_query, hits))

        # Start-up: the cheapest command against the store beside the SQLite shell opening it.
        db = os.path.join(data_dirs["pelso"], "pelso.db")
        for _ in range(0 if args.sync_only else args.runs):
            for label, build in builds:
                t, _, _ = measured(pelso_cmd(build, data_dirs[label]) + ["account", "list"], env)
                f.add(f"{label} account list", t)
            t, _, _ = measured(["sqlite3", db, "select 1"])
            f.add("sqlite3 'select 1'", t)
        loads.append(load_average())
    finally:
        server.stop()

    runs = (f"{args.runs} interleaved runs of the repeated sync" if args.repeated_only
            else f"{args.rounds} interleaved rounds")
    print(f"\n== {n} messages in INBOX ({runs}; load average {' / '.join(loads)}) ==")
    print(f"  {'measurement':<40} {'min ms':>10} {'median ms':>10} {'peak RSS MiB':>13}")
    for name in f.times:
        rss = f"{max(f.rss[name]) / 1024:.1f}" if name in f.rss else ""
        print(f"  {name:<40} {f.min(name) * 1000:10.1f} {f.median(name) * 1000:10.1f} {rss:>13}")
    pairs = []
    for label, _ in builds:
        pairs += [(f"{label} sync, first", "bare fetch, header items"),
                  (f"{label} sync, first", "bare fetch, header items + 8 KiB"),
                  (f"{label} sync, first", "mbsync, first"),
                  (f"{label} sync, first", "notmuch new (index)"),
                  (f"{label} sync, repeated", "mbsync, repeated"),
                  (f"{label} sync, repeated", "bare repeated-sync commands"),
                  (f"{label} sync, first", "bare replay, first-sync commands"),
                  (f"{label} sync, repeated", "bare replay, repeated-sync commands")]
        if not args.sync_only:
            pairs.append((f"{label} account list", "sqlite3 'select 1'"))
        for query, _ in searches:
            pairs.append((f"search {query!r}: {label}", f"search {query!r}: notmuch"))
    if args.baseline:
        pairs += [("pelso sync, first", "baseline sync, first"), ("pelso sync, repeated", "baseline sync, repeated")]
        if not args.sync_only:
            pairs.append(("pelso account list", "baseline account list"))
        pairs += [(f"search {q!r}: pelso", f"search {q!r}: baseline") for q, _ in searches]
    print("  ratios (min / min, median / median):")
    for a, b in pairs:
        if a not in f.times or b not in f.times:
            continue  # not measured in this run (--search-only)
        print(f"    {a} / {b}: {ratio(f.min(a), f.min(b))}, {ratio(f.median(a), f.median(b))}")
    print("  search hits (at most 50):")
    for query, hits in searches:
        print(f"    {query:<18} " + ", ".join(f"{k} {v}" for k, v in hits.items()))
    sys.stdout.flush()


def run_sizes(program, tools, bench_size, args):
    """Checks that TOOLS are installed, then runs BENCH_SIZE for every size in ARGS.sizes in a work folder
    of its own with a test CA, removed at the end."""
    for tool in tools:
        if not shutil.which(tool):
            sys.exit(f"{program}: {tool} is not installed (scripts/bootstrap installs it)")
    work = tempfile.mkdtemp(prefix=f"pelso-{program.replace('_', '-')}-")
    os.chmod(work, 0o755)
    try:
        ca_dir = os.path.join(work, "ca")
        run([os.path.join(SUPPORT, "make-test-ca.sh"), ca_dir])
        for n in args.sizes:
            bench_size(n, args, work, ca_dir)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--baseline", help="a second build directory, timed beside --build in every round")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of the sync measurements")
    parser.add_argument("--runs", type=int, default=5, help="interleaved runs of each search and start-up")
    parser.add_argument("--search-only", action="store_true",
                        help="fill the stores once, untimed, and time only the searches and the start-up")
    parser.add_argument("--sync-only", action="store_true", help="time the syncs only, not search and start-up")
    parser.add_argument("--repeated-only", action="store_true",
                        help="fill the stores once, untimed, and time --runs repeated syncs beside their replay")
    parser.add_argument("sizes", nargs="*", type=int, default=[3000, 30000, 100000])
    args = parser.parse_args()
    if args.repeated_only:
        args.sync_only = True
    args.build = os.path.abspath(args.build)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    run_sizes("sync_bench", ("mbsync", "notmuch", "doveadm", "sqlite3", "/usr/bin/time"), bench_size, args)


if __name__ == "__main__":
    main()
