#!/usr/bin/env python3
"""Speed-tolerant identification on the development corpus.

Identifies the speed-changed member clips (0.98 and 1.02) and every clip not
in the index, once plainly and once with --speed-search, in the same run,
and prints the share right (track, and offset within 1 s of the true start
in the track), the false matches, and the processor time per clip of both
modes with their ratio. Needs the clips of eval/make_clips.py and an index
of the indexed tracks (eval/run_all.sh or `sonmark index add`).
"""
import argparse
import csv
import json
import os
import statistics
import subprocess
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def identify(tool, db, clips, extra, jobs):
    chunks = [clips[i::jobs] for i in range(jobs)]

    def run(chunk):
        out = subprocess.run([tool, "identify", "--db", db, "--format", "json", "--timing"] + extra + chunk,
                             capture_output=True, text=True)
        if out.returncode not in (0, 3):
            raise SystemExit(out.stderr)
        return [json.loads(line) for line in out.stdout.splitlines()]

    with ThreadPoolExecutor(jobs) as pool:
        answers = [a for part in pool.map(run, chunks) for a in part]
    return {a["clip"]: a for a in answers}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "cli", "sonmark"))
    ap.add_argument("--db", default=os.path.join(ROOT, "corpus", "eval", "index-8000.db"))
    ap.add_argument("--manifest", default=os.path.join(ROOT, "corpus", "eval", "manifest.csv"))
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()

    rows = list(csv.DictReader(open(args.manifest)))
    members = [r for r in rows if r["member"] == "1" and r["condition"] in ("speed0.98", "speed1.02", "clean")]
    others = [r for r in rows if r["member"] == "0"]
    clips = [r["clip"] for r in members + others]
    modes = {"plain": [], "speed search": ["--speed-search"]}
    results = {m: identify(args.tool, args.db, clips, extra, args.jobs) for m, extra in modes.items()}

    print("| mode | condition | length | right | of | median speed found |")
    print("|---|---|---|---|---|---|")
    for mode, answers in results.items():
        groups = {}
        for r in members:
            groups.setdefault((r["condition"], r["length"]), []).append(r)
        for (cond, length), group in sorted(groups.items()):
            right, speeds = 0, []
            for r in group:
                a = answers[r["clip"]]
                c = a.get("candidates") or []
                if c and os.path.basename(c[0]["path"]) == r["source"] and abs(c[0]["offset"] - float(r["start"])) <= 1.0:
                    right += 1
                    speeds.append(a.get("speed", 1.0))
            med = f"{statistics.median(speeds):.3f}" if speeds else "-"
            print(f"| {mode} | {cond} | {length} s | {right} | {len(group)} | {med} |")
        false = sum(1 for r in others if answers[r["clip"]].get("match"))
        best = max(answers[r["clip"]]["best_score"] for r in others)
        print(f"| {mode} | not in the index | 5+10 s | false matches {false} | {len(others)} | best score {best} |")
    print()
    print("| condition | plain ms (median) | speed search ms (median) | ratio |")
    print("|---|---|---|---|")
    for cond in ("clean", "speed0.98", "speed1.02", "not in the index"):
        group = [r for r in members if r["condition"] == cond and r["length"] == "10"] if cond != "not in the index" \
            else [r for r in others if r["length"] == "10"]
        plain = statistics.median(results["plain"][r["clip"]]["cpu_ms"] for r in group)
        speed = statistics.median(results["speed search"][r["clip"]]["cpu_ms"] for r in group)
        print(f"| {cond} (10 s) | {plain:.1f} | {speed:.1f} | {speed / plain:.1f}x |")


if __name__ == "__main__":
    main()
