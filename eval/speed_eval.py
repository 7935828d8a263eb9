#!/usr/bin/env python3
"""Speed-tolerant identification on the development corpus.

Identifies the speed-changed member clips (0.98 and 1.02) and every clip not
in the index, once plainly and once with --speed-search, in the same run,
and prints the share right (track, and offset within 1 s of the true start
in the track), the false matches, and the processor time per clip of both
modes with their ratio. Then the clean 10 s clips again at speeds between
the grid's factors (made here with FFmpeg's asetrate, in corpus/), with
speed search only. Needs the clips of eval/make_clips.py and an index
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
    off_grid(args, rows)


OFF_GRID = [1.0125, 0.9875, 1.0275, 0.9725, 1.0075, 0.9925]


def off_grid(args, rows):
    clean = [r for r in rows if r["member"] == "1" and r["condition"] == "clean" and r["length"] == "10"]
    folder = os.path.join(os.path.dirname(args.manifest), "offgrid")
    os.makedirs(folder, exist_ok=True)
    made = []
    for i, r in enumerate(clean):
        speed = OFF_GRID[i % len(OFF_GRID)]
        path = os.path.join(folder, f"{i:03d}_{speed}.wav")
        if not os.path.exists(path):
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", r["clip"], "-af",
                            f"asetrate={44100 * speed},aresample=44100", path], check=True)
        made.append((path, r, speed))
    answers = identify(args.tool, args.db, [p for p, _, _ in made], ["--speed-search"], args.jobs)
    print()
    print("| speed | right | of | speeds found |")
    print("|---|---|---|---|")
    for speed in OFF_GRID:
        group = [(p, r) for p, r, s in made if s == speed]
        right, found = 0, []
        for p, r in group:
            a = answers[p]
            c = a.get("candidates") or []
            if c and os.path.basename(c[0]["path"]) == r["source"] and abs(c[0]["offset"] - float(r["start"])) <= 1.0:
                right += 1
            found.append(f"{a.get('speed', 1.0):.3f}")
        print(f"| {speed} | {right} | {len(group)} | {' '.join(sorted(set(found)))} |")


if __name__ == "__main__":
    main()
