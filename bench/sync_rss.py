#!/usr/bin/python3
"""Peak resident size of a first `pelso sync` of a large INBOX, beside its target.

For each mailbox size N (default 200000) it puts N messages made by genmail.py into the INBOX of a private
Dovecot on 127.0.0.1 (the helpers of sync_bench.py), lets Dovecot index them once untimed, then runs rounds
(--rounds, default 3) of a first sync on a fresh data directory under GNU time, interleaved in alternating
order with the --baseline build when one is given. It prints each round's peak RSS and time, then the
median and the largest peak beside the target (--target-mib, default 64), the ratios to the baseline and
the load average while it ran.

Generating 200,000 messages takes minutes: with --mail-cache DIR the Maildir of each size is kept in DIR
and later runs link its files instead of writing them again.

Usage: /usr/bin/python3 bench/sync_rss.py [--build BUILD_DIR] [--baseline BUILD_DIR] [--rounds R]
                                          [--mail-cache DIR] [--target-mib MIB] [N ...]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys

from sync_bench import HERE, PASSWORD, USER, load_average, measured, run, run_sizes, warmed_server


def fill_maildir(maildir, n, cache):
    """Writes N generated messages into MAILDIR, through the cache when one is given."""
    if not cache:
        run([sys.executable, os.path.join(HERE, "genmail.py"), maildir, str(n)])
        return
    kept = os.path.join(cache, f"mail-{n}", "Maildir")
    done = os.path.join(cache, f"mail-{n}", "complete")
    if not os.path.exists(done):
        shutil.rmtree(os.path.dirname(kept), ignore_errors=True)
        run([sys.executable, os.path.join(HERE, "genmail.py"), kept, str(n)])
        open(done, "w").close()
    os.makedirs(os.path.dirname(maildir), exist_ok=True)
    # Hard links: Dovecot renames and adds files in its copy but never rewrites a message. A cache on
    # another file system is copied.
    if subprocess.run(["cp", "-al", kept, maildir], stderr=subprocess.DEVNULL).returncode != 0:
        shutil.rmtree(maildir, ignore_errors=True)
        run(["cp", "-a", kept, maildir])


def bench_size(n, args, work, ca_dir):
    ca = os.path.join(ca_dir, "ca.crt")
    server = warmed_server(n, work, ca_dir, lambda maildir: fill_maildir(maildir, n, args.mail_cache))
    builds = [("pelso", args.build)] + ([("baseline", args.baseline)] if args.baseline else [])
    env = dict(os.environ, PELSO_TEST_TRUST_ANCHORS=ca)
    peaks = {label: [] for label, _ in builds}
    seconds = {label: [] for label, _ in builds}
    loads = [load_average()]
    try:
        for rnd in range(args.rounds):
            # The order alternates between rounds, so neither build always runs on the other's leftovers.
            for label, build in (builds if rnd % 2 == 0 else builds[::-1]):
                data = os.path.join(work, f"{label}-{n}-{rnd}")
                run([os.path.join(build, "bench", "bench_sync_account"), data, "127.0.0.1",
                     str(server.imaps_port), USER, PASSWORD])
                argv = [os.path.join(build, "apps", "cli", "pelso-test-peers"), "--data-dir", data, "sync"]
                t, rss, out = measured(argv, env, rss=True)
                if f"synced {n} messages" not in out:
                    raise RuntimeError(f"unexpected {label} sync output: {out!r}")
                print(f"  .. {label} first sync of {n}: {t:.1f} s, peak RSS {rss / 1024:.1f} MiB",
                      file=sys.stderr, flush=True)
                peaks[label].append(rss)
                seconds[label].append(t)
                shutil.rmtree(data, ignore_errors=True)
            loads.append(load_average())
    finally:
        server.stop()

    print(f"\n== first sync of {n} messages in INBOX ({args.rounds} interleaved rounds; "
          f"load average {' / '.join(loads)}) ==")
    print(f"  {'build':<10} {'median s':>9} {'median MiB':>11} {'max MiB':>9} {'target MiB':>11}  verdict")
    for label, _ in builds:
        median = statistics.median(peaks[label]) / 1024
        largest = max(peaks[label]) / 1024
        verdict = "met" if largest <= args.target_mib else "over"
        print(f"  {label:<10} {statistics.median(seconds[label]):9.1f} {median:11.1f} {largest:9.1f} "
              f"{args.target_mib:11.0f}  {verdict}")
    if args.baseline:
        ratio = statistics.median(peaks["pelso"]) / statistics.median(peaks["baseline"])
        print(f"  pelso / baseline peak RSS (medians): {ratio:.2f}x")
        ratio = statistics.median(seconds["pelso"]) / statistics.median(seconds["baseline"])
        print(f"  pelso / baseline time (medians): {ratio:.2f}x")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    parser.add_argument("--baseline", help="a second build directory, measured beside --build in every round")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of the first sync")
    parser.add_argument("--mail-cache", help="a folder keeping the generated Maildir of each size between runs")
    parser.add_argument("--target-mib", type=float, default=64, help="the peak RSS the first sync should stay under")
    parser.add_argument("sizes", nargs="*", type=int, default=[200000])
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    if args.mail_cache:
        args.mail_cache = os.path.abspath(args.mail_cache)
        os.makedirs(args.mail_cache, exist_ok=True)
    run_sizes("sync_rss", ("doveadm", "/usr/bin/time"), bench_size, args)


if __name__ == "__main__":
    main()
