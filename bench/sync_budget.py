#!/usr/bin/python3
"""Where the wall time of `pelso sync`'s first sync goes, beside bench_imap_replay sending the same commands.

sync_bench.py prints the ratio pelso / replay; this program takes the difference apart. For each mailbox
size N (default 30000) it fills a private Dovecot as sync_bench.py does, records the commands of one first
`pelso sync` through the same relay, then runs ROUNDS interleaved pairs of a first `pelso sync` on a fresh
account and bench_imap_replay sending those commands, each under `perf record -a` with system-call
tracepoints only. From the traces it prints, as medians over the rounds:
  - the process from exec to exit: to its first command, from its first to its last, and after the last;
  - the client's share: from the last byte of each answer read to the next command sent, in all and the
    waits over 20 ms each, named by the command they held back;
  - the server's and the wire's share: from each command sent to the last byte of its answer read, in
    stages across Dovecot's TLS proxy (imap-login) and its imap process, so that the server's own work
    (imap reading the command to writing the last of its answer) can be told from the wake-ups around it;
  - the store's fdatasync calls;
and what a ratio of 1.3 leaves pelso above the replay beside the waits. Tracing slows both programs alike
by a few per cent; the figures are for taking the time apart, sync_bench.py's for the ratio. It follows one
connection, and Dovecot's processes by their names: no other Dovecot may serve while it runs.

Usage: /usr/bin/python3 bench/sync_budget.py [--build BUILD_DIR] [--rounds R] [N ...]
Needs perf (scripts/bootstrap installs it) and root: system-wide tracepoints are root's to read.
"""
import argparse
import bisect
import os
import re
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sync_bench as sb  # noqa: E402

EVENTS = ["sched:sched_process_exec", "syscalls:sys_enter_connect", "syscalls:sys_enter_sendto",
          "syscalls:sys_exit_recvfrom", "syscalls:sys_enter_write", "syscalls:sys_enter_writev",
          "syscalls:sys_enter_read", "syscalls:sys_exit_read", "syscalls:sys_enter_fdatasync",
          "syscalls:sys_exit_fdatasync", "syscalls:sys_enter_exit_group"]
WAIT_S = 0.02
STAGES = [("send", "proxy forward", "command sent -> proxy hands it to imap"),
          ("proxy forward", "imap read", "-> imap reads it"),
          ("imap read", "imap first write", "-> imap writes the first of its answer"),
          ("imap first write", "imap last write", "-> imap writes the last of it"),
          ("imap last write", "proxy last write", "-> proxy sends the last of it"),
          ("proxy last write", "last read", "-> client reads the last of it")]


class Event:
    __slots__ = ("comm", "pid", "tid", "t", "name", "args")

    def __init__(self, comm, pid, tid, t, name, args):
        self.comm, self.pid, self.tid, self.t, self.name, self.args = comm, pid, tid, t, name, args

    def fd(self):
        m = re.search(r"fd: (0x[0-9a-f]+)", self.args)
        return int(m.group(1), 16) if m else None

    def count(self):
        m = re.search(r"count: (0x[0-9a-f]+)", self.args)
        return int(m.group(1), 16) if m else 0

    def result(self):
        m = re.search(r"(0x[0-9a-f]+)\s*$", self.args)
        value = int(m.group(1), 16) if m else -1
        return value if value < 2**63 else -1


def traced(argv, out, env=None):
    args = ["perf", "record", "-q", "-a", "-o", out]
    for e in EVENTS:
        args += ["-e", e]
    sb.run(args + ["--"] + argv, env)
    text = subprocess.run(["perf", "script", "-i", out, "-F", "comm,pid,tid,time,event,trace"],
                          capture_output=True, text=True, check=True).stdout
    events = []
    for line in text.splitlines():
        m = re.match(r"\s*(.+?)\s+(\d+)/(\d+)\s+([\d.]+):\s+(\S+?):?\s+(.*)", line)
        if m:
            events.append(Event(m.group(1), int(m.group(2)), int(m.group(3)), float(m.group(4)),
                                m.group(5).split(":")[-1], m.group(6)))
    events.sort(key=lambda e: e.t)
    os.unlink(out)
    return events


def reads_of(events, fds):
    """Times of the successful reads and recvfroms of EVENTS on FDS (None: any fd)."""
    out, pending = [], {}
    for e in events:
        if e.name == "sys_enter_read":
            pending[e.tid] = e.fd()
        elif e.name == "sys_exit_read":
            fd = pending.pop(e.tid, None)
            if (fds is None or fd in fds) and e.result() > 0:
                out.append(e.t)
        elif e.name == "sys_exit_recvfrom" and e.result() > 0:
            out.append(e.t)
    return out


def busiest_fd(events, names):
    counts = {}
    for e in events:
        if e.name in names:
            counts[e.fd()] = counts.get(e.fd(), 0) + 1
    return sorted(counts, key=counts.get, reverse=True)


def analyse(events, program, commands):
    start = next(e for e in events if e.name == "sched_process_exec" and program.endswith(
        re.search(r"filename=(\S+)", e.args).group(1).split("/")[-1]))
    client = [e for e in events if e.pid == start.pid]
    exit_at = max(e.t for e in client if e.name == "sys_enter_exit_group")
    sockets = {e.fd() for e in client if e.name == "sys_enter_connect"}
    sends = [e.t for e in client if e.name == "sys_enter_sendto" or
             (e.name in ("sys_enter_write", "sys_enter_writev") and e.fd() in sockets)]
    reads = reads_of(client, sockets)
    # The TLS handshake's sends come first: the rest are the commands, one send each.
    offset = len(sends) - len(commands)

    def label(i):
        if not 0 <= i - offset < len(commands):
            return "?"
        text = commands[i - offset].split(" ", 1)[-1]
        return text if len(text) <= 40 else text[:37] + "..."

    r = {"whole process": exit_at - start.t, "exec to first command": sends[0] - start.t,
         "first to last command": sends[-1] - sends[0], "last command to exit": exit_at - sends[-1]}
    gaps, waits = 0.0, []
    stage_sums = {title: 0.0 for _, _, title in STAGES}
    server = 0.0
    # Dovecot's processes of this connection: the TLS proxy and the imap process.
    proxy = [e for e in events if e.comm == "imap-login" and sends[0] <= e.t <= exit_at]
    imap = [e for e in events if e.comm == "imap" and sends[0] <= e.t <= exit_at]
    proxy_fds = busiest_fd(proxy, ("sys_enter_write", "sys_enter_writev"))
    imap_fd = busiest_fd(imap, ("sys_enter_write", "sys_enter_writev"))[:1]
    proxy_out = [e.t for e in proxy if e.name.startswith("sys_enter_write") and proxy_fds and e.fd() == proxy_fds[0]]
    proxy_fwd = [e.t for e in proxy if e.name.startswith("sys_enter_write") and len(proxy_fds) > 1 and
                 e.fd() == proxy_fds[1]]
    imap_reads = reads_of(imap, set(imap_fd))
    imap_writes = [e.t for e in imap if e.name.startswith("sys_enter_write") and e.fd() in imap_fd]

    def after(times, t):
        i = bisect.bisect_right(times, t)
        return times[i] if i < len(times) else None

    def before(times, t):
        i = bisect.bisect_left(times, t)
        return times[i - 1] if i else None

    staged = 0
    for i, (sent, following) in enumerate(zip(sends, sends[1:])):
        last = before(reads, following)
        if last is None or last < sent:
            continue
        gaps += following - last
        server += last - sent
        if following - last > WAIT_S:
            waits.append((round((following - last) * 1000), label(i + 1)))
        points = {"send": sent, "last read": last, "proxy forward": after(proxy_fwd, sent),
                  "imap read": after(imap_reads, sent), "proxy last write": before(proxy_out, following),
                  "imap last write": before(imap_writes, following)}
        points["imap first write"] = after(imap_writes, points["imap read"]) if points["imap read"] else None
        order = [points[a] for a, _, _ in STAGES] + [last]
        # Only commands the imap process answered (not the proxy's own, before login), in order.
        if None in order or any(b < a for a, b in zip(order, order[1:])):
            continue
        staged += 1
        for a, b, title in STAGES:
            stage_sums[title] += points[b] - points[a]
    r["answer to next command"] = gaps
    r["waits over 20 ms"] = sum(w for w, _ in waits) / 1000
    r["command to last answer byte"] = server
    for _, _, title in STAGES:
        r["  " + title] = stage_sums[title]
    syncs, entered = [], {}
    for e in client:
        if e.name == "sys_enter_fdatasync":
            entered[e.tid] = e.t
        elif e.name == "sys_exit_fdatasync" and e.tid in entered:
            syncs.append(e.t - entered.pop(e.tid))
    r["fdatasync"] = sum(syncs)
    return r, waits, len(syncs), staged


def bench_size(n, args, work, ca_dir):
    ca = os.path.join(ca_dir, "ca.crt")
    server = sb.warmed_server(n, work, ca_dir, sb.generated(n))
    env = dict(os.environ, PELSO_TEST_TRUST_ANCHORS=ca)
    pelso = os.path.join(args.build, "apps", "cli", "pelso-test-peers")
    replay = os.path.join(args.build, "bench", "bench_imap_replay")
    data = os.path.join(work, "data")
    try:
        captures = sb.record_syncs(args.build, server, ca_dir, work, n, 1)[0]
        if len(captures) != 1:
            raise RuntimeError(f"a first sync opened {len(captures)} connections; this program follows one")
        with open(captures[0], "rb") as f:
            commands = [line.decode("utf-8", "replace") for line in f.read().split(b"\r\n") if line]
        rows = {"pelso": [], "replay": []}
        waits, syncs, staged = [], [], {"pelso": [], "replay": []}
        for rnd in range(args.rounds):
            shutil.rmtree(data, ignore_errors=True)
            sb.run([os.path.join(args.build, "bench", "bench_sync_account"), data, "127.0.0.1",
                    str(server.imaps_port), sb.USER, sb.PASSWORD])
            r, w, s, k = analyse(traced([pelso, "--data-dir", data, "sync"], os.path.join(work, "p.data"), env),
                                 pelso, commands)
            rows["pelso"].append(r)
            waits.append(w)
            syncs.append(s)
            staged["pelso"].append(k)
            r, _, _, k = analyse(traced([replay, "127.0.0.1", str(server.imaps_port), ca] + captures,
                                        os.path.join(work, "r.data")), replay, commands)
            rows["replay"].append(r)
            staged["replay"].append(k)
            print(f"  round {rnd + 1}: pelso {rows['pelso'][-1]['whole process'] * 1000:.0f} ms, replay "
                  f"{r['whole process'] * 1000:.0f} ms", file=sys.stderr, flush=True)
    finally:
        server.stop()

    med = {k: {f: statistics.median(row[f] for row in v) for f in v[0]} for k, v in rows.items()}
    print(f"First sync of {n} messages ({len(commands)} commands): pelso beside bench_imap_replay, "
          f"{args.rounds} interleaved rounds under perf tracing (median ms), load average {sb.load_average()}")
    print(f"  {'':44} {'pelso':>8} {'replay':>8} {'pelso-replay':>13}")
    for field in rows["pelso"][0]:
        p, q = med["pelso"][field] * 1000, med["replay"][field] * 1000
        print(f"  {field:44} {p:8.0f} {q:8.0f} {p - q:13.0f}")
    print(f"  stages measured for {statistics.median(staged['pelso']):.0f} and {statistics.median(staged['replay']):.0f} "
          f"commands (those imap answered); fdatasync calls: {statistics.median(syncs):.0f}")
    for rnd, w in enumerate(waits):
        print(f"  round {rnd + 1} waits over 20 ms: " + ", ".join(f"{ms} ms before {what}" for ms, what in w))
    allowed = 0.3 * med["replay"]["whole process"] * 1000
    print(f"  a ratio of 1.30 leaves pelso {allowed:.0f} ms above the replay; its waits over 20 ms take "
          f"{med['pelso']['waits over 20 ms'] * 1000:.0f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(sb.SOURCE, "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("sizes", nargs="*", type=int, default=[30000])
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if os.geteuid() != 0:
        sys.exit("sync_budget: tracing the whole system needs root")
    sb.run_sizes("sync_budget", ("perf", "doveadm"), bench_size, args)


if __name__ == "__main__":
    main()
