#!/usr/bin/env python3
"""Every file read out of an image against the same walk of the raw volume.

Runs bench_browse ROUNDS times, pinned to CORES, on volumes and images made
once in DIR; in each round every image row runs right after its raw row, so
each round gives one ratio image / raw per row. Prints the median ratio per
row (and its spread) with the medians of the times, and the load average
before and after. --busy CORES keeps one busy loop on each of those cores for
the whole run (the image side's workers then compete with other work);
--busy-memory makes each of them copy 64 MiB over and over instead, so that
the caches and the memory bus are busy as well.

  browse_vs_raw.py BUILD_DIR [--cores 0-5] [--rounds 5] [--dir /tmp/kwbrowse]
                   [--busy 3-5 [--busy-memory]] [--filter REGEX]
"""
import argparse
import json
import multiprocessing
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from cpu_list import cores_of  # noqa: E402


def spin(core, memory):
    os.sched_setaffinity(0, {core})
    if memory:  # copies 64 MiB over and over: the caches and memory are busy too
        block = bytearray(64 << 20)
        while True:
            bytes(block)
    while True:
        pass


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def one_round(bench, cores, folder, pattern):
    env = dict(os.environ, KW_BENCH_FOLDER=folder)
    out = subprocess.run(["taskset", "-c", cores, bench, "--benchmark_format=json",
                          "--benchmark_filter=" + pattern], env=env, check=True,
                         capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        times[b["label"]] = b["real_time"]
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--cores", default="0-5")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir", default="/tmp/kwbrowse")
    ap.add_argument("--busy", default="")
    ap.add_argument("--busy-memory", action="store_true")
    ap.add_argument("--filter", default="BM_ListAndReadEveryFile")
    a = ap.parse_args()
    bench = os.path.join(a.build, "bench/imgaccess/bench_browse")
    os.makedirs(a.dir, exist_ok=True)
    spinners = [multiprocessing.Process(target=spin, args=(c, a.busy_memory), daemon=True)
                for c in (cores_of(a.busy) if a.busy else [])]
    one_round(bench, a.cores, a.dir, a.filter)  # makes the volumes and images; warms the cache
    print("cores %s, busy loops%s on %s, %d rounds; load before: %s"
          % (a.cores, " copying memory" if a.busy_memory else "", a.busy or "none", a.rounds,
             load()))
    for s in spinners:
        s.start()
    rounds = [one_round(bench, a.cores, a.dir, a.filter) for _ in range(a.rounds)]
    for s in spinners:
        s.terminate()
    med = statistics.median
    for label in rounds[0]:
        base, _, source = label.rpartition(", ")
        if source == "raw":
            continue
        raw = base + ", raw"
        ratios = [r[label] / r[raw] for r in rounds]
        print("%-40s image %7.1f ms  raw %7.1f ms  ratio %.2f (min %.2f, max %.2f)"
              % (label, med(r[label] for r in rounds), med(r[raw] for r in rounds),
                 med(ratios), min(ratios), max(ratios)))
    print("load after: %s" % load())


if __name__ == "__main__":
    main()
