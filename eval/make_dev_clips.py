#!/usr/bin/env python3
"""Makes harder conditions from the member excerpts of the first corpus,
for tuning where its own conditions saturate: 5 s clips with pink noise at
-5 dB, 3 s clips (the start of each 5 s excerpt) with white and pink noise
at 5 and 0 dB, reverb and the room-like chain, and quiet clips (noise at
0 dB, then the whole clip 25 dB down). The clips of the first corpus that
are not in the index are listed too, so that false matches are counted on
the same index. Seeded; the Python standard library, sox and ffmpeg.
  eval/make_dev_clips.py --work corpus/eval --out corpus/BRANCH/dev
  eval/evaluate.py --work corpus/BRANCH/dev
"""
import argparse
import csv
import os
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_clips import degrade, run  # noqa: E402

# (name, clip length, condition of make_clips, gain in dB applied last)
DEV_CONDITIONS = [
    ("pink-5", 5, "pink-5", 0),
    ("noise5", 3, "noise5", 0), ("noise0", 3, "noise0", 0),
    ("pink5", 3, "pink5", 0), ("pink0", 3, "pink0", 0),
    ("reverb", 3, "reverb", 0), ("room", 3, "room", 0),
    ("quiet-noise0", 5, "noise0", -25), ("quiet-pink0", 5, "pink0", -25),
]


def make(job):
    index, clean, seconds_of_clip, seed, clipdir, row = job
    rows = []
    short = os.path.join(clipdir, f"d03_{index:03d}_clean.wav")
    run(["sox", clean, short, "trim", "0", "3"])
    for k, (name, seconds, condition, gain) in enumerate(DEV_CONDITIONS):
        base = clean if seconds == seconds_of_clip else short
        stem = os.path.join(clipdir, f"d{seconds:02d}_{index:03d}_{name}")
        path = degrade(base, condition, seed * 1000 + k, stem + "_pre" if gain else stem)
        if gain:
            out = stem + ".wav"
            run(["sox", "-G", path, out, "vol", f"{gain}dB"])
            os.remove(path)
            path = out
        rows.append({**row, "clip": path, "length": seconds, "condition": name})
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", required=True, help="the first corpus's evaluation folder")
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=23)
    ap.add_argument("--workers", type=int, default=min(6, os.cpu_count() or 1))
    args = ap.parse_args()
    with open(os.path.join(args.work, "manifest.csv")) as f:
        rows = list(csv.DictReader(f))
    clipdir = os.path.join(args.out, "clips")
    os.makedirs(clipdir, exist_ok=True)
    members = [r for r in rows if r["member"] == "1" and r["condition"] == "clean" and r["length"] == "5"]
    jobs = [(i, r["clip"], 5, args.seed * 100000 + i, clipdir, r) for i, r in enumerate(members)]
    out = []
    with ProcessPoolExecutor(max_workers=args.workers) as pool:
        for r in pool.map(make, jobs):
            out.extend(r)
    out += [r for r in rows if r["member"] == "0"]
    with open(os.path.join(args.out, "manifest.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["clip", "member", "source", "start", "length", "condition"])
        w.writeheader()
        w.writerows(out)
    with open(os.path.join(args.work, "indexed.txt")) as f, open(os.path.join(args.out, "indexed.txt"), "w") as g:
        g.write(f.read())
    print(f"{len(out)} clips in {args.out}")


if __name__ == "__main__":
    main()
