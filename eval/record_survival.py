#!/usr/bin/env python3
"""How much of a clean clip's evidence survives each degradation.

For every member clip of the manifest whose clean twin (same excerpt,
condition "clean") exists, prints per condition and clip length the median
share of the clean clip's records (frame and hash, both on the same grid)
that the degraded clip also has, and the median ratio of the degraded clip's
record count to the clean one's. A record the degraded clip lacks cannot vote;
one it has beyond the clean records can only vote by chance. Speed changes
move every frame, so their shares say nothing and are left out.

  python3 eval/record_survival.py --work corpus/eval [--tool build/cli/sonmark]
A second tool (--tool twice) is measured against the clean records of the
first: a query-side variant of fingerprinting compared with the index's own.
"""
import argparse
import csv
import os
import statistics
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def records(tool, clip, rate):
    out = subprocess.run([tool, "fingerprint", "--format", "csv", "--rate", str(rate), clip],
                         capture_output=True, text=True, check=True, cwd=ROOT).stdout
    found = set()
    for line in out.splitlines()[1:]:
        fields = line.rsplit(",", 3)  # the path may hold commas; frame, time, hash do not
        found.add((int(fields[1]), fields[3]))
    return found


def twin_key(row):
    # m05_000_noise0.wav and m05_000_clean.wav: the same excerpt.
    stem = os.path.splitext(os.path.basename(row["clip"]))[0]
    return stem[: -len(row["condition"]) - 1] if stem.endswith("_" + row["condition"]) else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", default=os.path.join(ROOT, "corpus", "eval"))
    ap.add_argument("--tool", action="append", help="default: build/cli/sonmark")
    ap.add_argument("--rate", type=int, default=8000)
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()
    tools = args.tool or [os.path.join(ROOT, "build", "cli", "sonmark")]

    with open(os.path.join(args.work, "manifest.csv")) as f:
        rows = [r for r in csv.DictReader(f) if r["member"] == "1" and not r["condition"].startswith("speed")]
    clean = {(twin_key(r), r["length"]): r["clip"] for r in rows if r["condition"] == "clean"}
    degraded = [r for r in rows if r["condition"] != "clean" and (twin_key(r), r["length"]) in clean]
    if not degraded:
        sys.exit("no clip with a clean twin in the manifest")

    def measure(row):
        reference = records(tools[0], clean[(twin_key(row), row["length"])], args.rate)
        if not reference:
            return None
        shares = []
        for tool in tools:
            got = records(tool, row["clip"], args.rate)
            shares.append((len(reference & got) / len(reference), len(got) / len(reference)))
        return row["condition"], row["length"], shares

    cells = {}
    with ThreadPoolExecutor(args.jobs) as pool:
        for result in pool.map(measure, degraded):
            if result:
                cells.setdefault(result[:2], []).append(result[2])

    header = " | ".join(f"tool {k + 1}: clean records kept / record count" for k in range(len(tools)))
    print(f"| condition | clip | {header} |")
    print("|---|---|" + "---|" * len(tools))
    for (condition, length), values in cells.items():
        parts = []
        for k in range(len(tools)):
            kept = statistics.median(v[k][0] for v in values)
            count = statistics.median(v[k][1] for v in values)
            parts.append(f"{100 * kept:.1f}% / x{count:.2f}")
        print(f"| {condition} | {length} s | " + " | ".join(parts) + " |")


if __name__ == "__main__":
    main()
