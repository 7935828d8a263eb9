#!/usr/bin/env python3
"""Compares the query time of two or more builds of the tool side by side
(the lookup and vote, or with --whole the whole query: decoding,
fingerprinting and matching): each identifies the same clips against the same index, in turns,
several rounds, and the medians and 95th percentiles are printed with their
ratios to the first build. Run eval/run_all.sh first (clips and indexes).
  eval/compare_lookup_speed.py --db corpus/eval/index-8000.db OLD/sonmark NEW/sonmark
A build that reads another layout of the index gets its own: --db once per
tool, in the tools' order.
"""
import argparse
import glob
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from evaluate import percentile  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tools", nargs="+")
    ap.add_argument("--db", required=True, action="append", help="the index (once, or once per tool)")
    ap.add_argument("--clips", default=os.path.join(ROOT, "corpus", "eval", "clips", "[mh]10_*.wav"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--whole", action="store_true", help="time the whole query, not only the lookup and vote")
    args = ap.parse_args()
    clips = sorted(glob.glob(args.clips))
    if len(args.db) not in (1, len(args.tools)):
        sys.exit("--db: once, or once per tool")
    dbs = dict(zip(args.tools, args.db * len(args.tools) if len(args.db) == 1 else args.db))
    times = {t: [] for t in args.tools}
    for _ in range(args.rounds):
        for tool in args.tools:
            out = subprocess.run([tool, "identify", "--db", dbs[tool], "--format", "json", "--timing"] + clips,
                                 capture_output=True, text=True)
            if out.returncode not in (0, 3):
                sys.exit(f"{tool}: {out.stderr}")
            field = "cpu_ms" if args.whole else "match_ms"
            times[tool] += [json.loads(line)[field] for line in out.stdout.splitlines()]
    base = times[args.tools[0]]
    b50, b95 = percentile(base, 50), percentile(base, 95)
    bmean = sum(base) / len(base)
    what = "whole query" if args.whole else "lookup and vote"
    print(f"{len(clips)} clips x {args.rounds} rounds, {what}, ms of processor time")
    for tool in args.tools:
        m, p = percentile(times[tool], 50), percentile(times[tool], 95)
        mean = sum(times[tool]) / len(times[tool])
        print(f"{tool}: median {m:.2f} ({m / b50:.2f}x), 95th percentile {p:.2f} ({p / b95:.2f}x), "
              f"mean {mean:.2f} ({mean / bmean:.2f}x)")


if __name__ == "__main__":
    main()
