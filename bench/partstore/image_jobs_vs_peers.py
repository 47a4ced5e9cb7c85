#!/usr/bin/env python3
"""The image jobs as whole processes beside their peers, in one run.

Each job of image_job (store, verify, restore) and its peer (pigz, zstd) run
in turn, A B A B ..., pinned to the same cores with the same thread count;
for each job the medians of wall time and of cores busy (CPU time / wall
time), and the median of the pairwise ratios ours / peer. The load average is
printed before and after: figures taken on a busy machine say so.

  image_jobs_vs_peers.py BUILD_DIR [--cores 0-5] [--pairs 5] [--mib 1024]
                         [--dir /tmp/kwjobs] [--only verify,restore-high,...]

The restore rows: restore-high and restore-low write the partition from the
workers and flush it (PartStoreRestorePart) against the peer's unflushed
output; the -synced rows sync the peer's output too; the -stream rows are the
old restore (the data stream read in order, written on one thread); the
restore-*-vs-dd rows set it against the floor of the disk: dd writing the
partition's bytes over the same kind of file and flushing them.

--settle syncs the file systems (untimed) before each timed run, so that
what an unflushed run before it left to write is not written during the
next one's time.

The partition is the one bench_store_threads generates (mixed text,
binaries, compressed data and zeros), kept as DIR/part-MIB.raw.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from cpu_list import cores_of  # noqa: E402


def run(cmd, cores, out=None, env=None):
    """Wall seconds and CPU seconds (user + system) of one process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with open(out or os.devnull, "wb") as sink:
        subprocess.run(["taskset", "-c", cores] + cmd, stdout=sink, check=True, env=env)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--cores", default="0-5")
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--dir", default="/tmp/kwjobs")
    ap.add_argument("--only", default="")
    ap.add_argument("--settle", action="store_true")
    a = ap.parse_args()
    n = str(len(cores_of(a.cores)))
    job = os.path.join(a.build, "bench/partstore/image_job")
    os.makedirs(a.dir, exist_ok=True)
    d = lambda name: os.path.join(a.dir, name)
    raw = d("part-%d.raw" % a.mib)
    if not os.path.exists(raw):
        env = dict(os.environ, KW_BENCH_RAW=raw, KW_BENCH_MIB=str(a.mib))
        subprocess.run([os.path.join(a.build, "bench/partstore/bench_store_threads"),
                        "--benchmark_filter=^peer/zstd -3/"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
    ours = dict(os.environ, KW_THREADS=n)
    one = dict(os.environ, KW_THREADS="1")
    # Inputs of the reading jobs.
    run([job, "store", "high", raw, d("high.kwi")], a.cores, env=ours)
    run([job, "store", "low", raw, d("low.kwi")], a.cores, env=ours)
    run(["pigz", "-6", "-p", n, "-c", raw], a.cores, out=d("part.gz"))
    run(["zstd", "-3", "-T" + n, "-q", "-c", raw], a.cores, out=d("part.zst"))
    jobs = [
        ("verify", [job, "verify", d("high.kwi")], None, ours,
         ["pigz", "-t", "-p", n, d("part.gz")], None, None),
        ("restore-high", [job, "restore", d("high.kwi"), d("out.a")], None, ours,
         ["pigz", "-dc", "-p", n, d("part.gz")], d("out.b"), None),
        ("restore-low", [job, "restore", d("low.kwi"), d("out.a")], None, ours,
         ["zstd", "-dc", "-T" + n, "-q", d("part.zst")], d("out.b"), None),
        # The restore before it was written from the workers: the data
        # stream read in order and written on one thread.
        ("restore-high-stream", [job, "restore-stream", d("high.kwi"), d("out.a")], None, ours,
         ["pigz", "-dc", "-p", n, d("part.gz")], d("out.b"), None),
        ("restore-low-stream", [job, "restore-stream", d("low.kwi"), d("out.a")], None, ours,
         ["zstd", "-dc", "-T" + n, "-q", d("part.zst")], d("out.b"), None),
        # Both flushed: the restore makes its file durable before it says
        # it is done, and the peer's output is synced here as well.
        ("restore-high-synced", [job, "restore", d("high.kwi"), d("out.a")], None, ours,
         ["sh", "-c", "pigz -dc -p %s %s > %s && sync %s" % (n, d("part.gz"), d("out.b"),
                                                             d("out.b"))], None, None),
        ("restore-low-synced", [job, "restore", d("low.kwi"), d("out.a")], None, ours,
         ["sh", "-c", "zstd -dc -T%s -q %s > %s && sync %s" % (n, d("part.zst"), d("out.b"),
                                                               d("out.b"))], None, None),
        ("restore-high-vs-dd", [job, "restore", d("high.kwi"), d("out.a")], None, ours,
         ["dd", "if=" + raw, "of=" + d("out.b"), "bs=4M", "conv=fsync", "status=none"], None,
         None),
        ("restore-low-vs-dd", [job, "restore", d("low.kwi"), d("out.a")], None, ours,
         ["dd", "if=" + raw, "of=" + d("out.b"), "bs=4M", "conv=fsync", "status=none"], None,
         None),
        ("store-high", [job, "store", "high", raw, d("s.kwi")], None, ours,
         ["pigz", "-6", "-p", n, "-c", raw], d("s.gz"), None),
        ("store-low", [job, "store", "low", raw, d("s.kwi")], None, ours,
         ["zstd", "-3", "-T" + n, "-q", "-c", raw], d("s.zst"), None),
        ("store-high-threads-vs-one", [job, "store", "high", raw, d("s.kwi")], None, ours,
         [job, "store", "high", raw, d("s1.kwi")], None, one),
    ]
    only = set(filter(None, a.only.split(",")))
    print("cores %s (%s threads), %d MiB, %d pairs%s; load before: %s"
          % (a.cores, n, a.mib, a.pairs, ", settled" if a.settle else "", load()))
    for name, cmd_a, out_a, env_a, cmd_b, out_b, env_b in jobs:
        if only and name not in only:
            continue
        run(cmd_a, a.cores, out_a, env_a)  # warm-up
        run(cmd_b, a.cores, out_b, env_b)
        wa, ca, wb, cb, ratio = [], [], [], [], []
        settle = (lambda: subprocess.run(["sync"], check=True)) if a.settle else (lambda: None)
        for _ in range(a.pairs):
            settle()
            w1, c1 = run(cmd_a, a.cores, out_a, env_a)
            settle()
            w2, c2 = run(cmd_b, a.cores, out_b, env_b)
            wa.append(w1); ca.append(c1 / w1); wb.append(w2); cb.append(c2 / w2)
            ratio.append(w1 / w2)
        med = statistics.median
        print("%-26s ours %6.3f s (%.1f cores)  peer %6.3f s (%.1f cores)  ratio %.2f "
              "(min %.2f, max %.2f)" % (name, med(wa), med(ca), med(wb), med(cb), med(ratio),
                                        min(ratio), max(ratio)))
    sizes = {f: os.path.getsize(d(f)) for f in ("high.kwi", "low.kwi", "part.gz", "part.zst")}
    print("sizes: " + ", ".join("%s %.1f%%" % (f, 100.0 * s / os.path.getsize(raw))
                                for f, s in sizes.items()))
    print("load after: %s" % load())


if __name__ == "__main__":
    main()
