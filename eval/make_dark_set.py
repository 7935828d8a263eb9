#!/usr/bin/env python3
"""Makes a held-out set of music that is quiet in most bands, for the noise
conditions where the first corpus saturates: every indexed track of the
first corpus low-passed at 900 Hz (to be indexed so), its member excerpts
cut again from the low-passed tracks with white or pink noise at 0 and
5 dB (and clean), and its non-member 5 s and 10 s clips low-passed with
white and pink noise at 0 dB, besides the original non-member clips.
Seeded; the Python standard library and sox.
  eval/make_dark_set.py --work corpus/eval --out corpus/BRANCH/dark
  eval/evaluate.py --work corpus/BRANCH/dark
"""
import argparse
import csv
import os
import shutil
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_clips import add_noise  # noqa: E402

LOW_PASS_HZ = 900
# (condition, noise colour or None for the clean clip, SNR in dB)
MEMBER_CONDITIONS = [("dark-noise0", "white", 0), ("dark-pink0", "pink", 0), ("dark-noise5", "white", 5),
                     ("dark-pink5", "pink", 5), ("dark-clean", None, 0)]
OTHER_CONDITIONS = [("dark-noise0", "white", 0), ("dark-pink0", "pink", 0)]


def dark_name(source):
    return os.path.splitext(os.path.basename(source))[0] + ".flac"


def dark_track(job):
    source, trackdir = job
    out = os.path.join(trackdir, dark_name(source))
    if not os.path.exists(out):
        subprocess.run(["sox", "-R", "-G", source, "-r", "22050", out, "sinc", f"-{LOW_PASS_HZ}"], check=True,
                       stderr=subprocess.DEVNULL)
    return out


def make(job):
    index, row, member, trackdir, clipdir, seed = job
    stem = os.path.join(clipdir, f"{'m' if member else 'n'}{int(row['length']):02d}_{index:03d}")
    base = stem + "_base.wav"
    if member:
        source = os.path.join(trackdir, dark_name(row["source"]))
        subprocess.run(["sox", "-R", source, "-r", "44100", base, "trim", row["start"], row["length"]], check=True,
                       stderr=subprocess.DEVNULL)
    else:
        subprocess.run(["sox", "-R", "-G", row["clip"], "-r", "44100", base, "sinc", f"-{LOW_PASS_HZ}"], check=True,
                       stderr=subprocess.DEVNULL)
    rows = []
    for k, (name, colour, snr) in enumerate(MEMBER_CONDITIONS if member else OTHER_CONDITIONS):
        path = f"{stem}_{name}.wav"
        if colour is None:
            shutil.copyfile(base, path)
        else:
            add_noise(base, snr, seed + index * 10 + k, path, colour)
        rows.append({**row, "clip": path, "condition": name if member else "other " + name,
                     "source": dark_name(row["source"]) if member else row["source"]})
    os.remove(base)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", required=True, help="the first corpus's evaluation folder")
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=555000)
    ap.add_argument("--workers", type=int, default=min(6, os.cpu_count() or 1))
    args = ap.parse_args()
    trackdir, clipdir = os.path.join(args.out, "tracks"), os.path.join(args.out, "clips")
    os.makedirs(trackdir, exist_ok=True)
    os.makedirs(clipdir, exist_ok=True)
    with open(os.path.join(args.work, "indexed.txt")) as f:
        tracks = [line.strip() for line in f if line.strip()]
    with open(os.path.join(args.work, "manifest.csv")) as f:
        rows = list(csv.DictReader(f))
    with ProcessPoolExecutor(max_workers=args.workers) as pool:
        dark_tracks = list(pool.map(dark_track, [(t, trackdir) for t in tracks]))
        members = [r for r in rows if r["member"] == "1" and r["condition"] == "clean"]
        others = [r for r in rows if r["member"] == "0" and r["length"] in ("5", "10")]
        jobs = [(i, r, True, trackdir, clipdir, args.seed) for i, r in enumerate(members)]
        jobs += [(i, r, False, trackdir, clipdir, args.seed) for i, r in enumerate(others)]
        out = [r for made in pool.map(make, jobs) for r in made]
    out += [r for r in rows if r["member"] == "0"]
    with open(os.path.join(args.out, "manifest.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["clip", "member", "source", "start", "length", "condition"])
        w.writeheader()
        w.writerows(out)
    with open(os.path.join(args.out, "indexed.txt"), "w") as f:
        f.writelines(t + "\n" for t in dark_tracks)
    print(f"{len(out)} clips in {args.out}")


if __name__ == "__main__":
    main()
