#!/usr/bin/env python3
"""Indexes the corpus at one analysis rate, identifies every clip of the
manifest and prints the evaluation table (markdown).

Correct: the best candidate clears the threshold, names the clip's track and
puts the clip's start within 1 s of the true offset. False match: a clip that
is not in the index gets a candidate that clears the threshold. Times are
processor times of one thread, as the tool reports them with --timing.
"""
import argparse
import csv
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def default_threshold(rate):
    # The tool's default (index/matcher.h): kThresholdAt8000, in proportion
    # to the rate.
    with open(os.path.join(ROOT, "index", "matcher.h")) as f:
        base = int(re.search(r"kThresholdAt8000 = (\d+)", f.read()).group(1))
    return max(1, int(base * rate / 8000 + 0.5))


def percentile(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    k = (len(values) - 1) * p / 100
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def build_index(tool, db, rate, tracks):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    wall = time.monotonic()
    subprocess.run([tool, "index", "add", "--db", db, "--rate", str(rate)] + tracks, check=True,
                   stdout=subprocess.DEVNULL)
    wall = time.monotonic() - wall
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    stats = json.loads(subprocess.run([tool, "index", "stats", "--db", db, "--format", "json"], check=True,
                                      capture_output=True, text=True).stdout)
    return stats, cpu, wall


def identify(tool, db, clips, jobs):
    # A few processes, each opening the index once and answering many clips.
    chunks = [clips[i::jobs] for i in range(jobs)]

    def run(chunk):
        out = subprocess.run([tool, "identify", "--db", db, "--format", "json", "--timing", "--threshold", "1"]
                             + chunk, capture_output=True, text=True)
        if out.returncode not in (0, 3):
            sys.exit(f"identify failed ({out.returncode}): {out.stderr}")
        return [json.loads(line) for line in out.stdout.splitlines()]

    answers = {}
    with ThreadPoolExecutor(jobs) as pool:
        for chunk, result in zip(chunks, pool.map(run, chunks)):
            for clip, a in zip(chunk, result):
                answers[clip] = a
    return answers


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "cli", "sonmark"))
    ap.add_argument("--work", default=os.path.join(ROOT, "corpus", "eval"))
    ap.add_argument("--rate", type=int, default=8000)
    ap.add_argument("--threshold", type=int, help="least score of a match (default: the tool's)")
    # Few processes, so that processor times are not inflated by contention.
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    args = ap.parse_args()

    with open(os.path.join(args.work, "manifest.csv")) as f:
        rows = list(csv.DictReader(f))
    with open(os.path.join(args.work, "indexed.txt")) as f:
        tracks = [line.strip() for line in f if line.strip()]
    db = os.path.join(args.work, f"index-{args.rate}.db")

    stats, cpu, wall = build_index(args.tool, db, args.rate, tracks)
    answers = identify(args.tool, db, [r["clip"] for r in rows], args.jobs)
    with open(os.path.join(args.work, f"answers-{args.rate}.json"), "w") as f:
        json.dump(answers, f)

    T = args.threshold or default_threshold(args.rate)
    member_scores, nonmember_scores = [], []
    correct, total, wrong = {}, {}, 0
    false_matches, nonmembers = [], 0
    times = {5: [], 10: []}
    match_times = {5: [], 10: []}
    for r in rows:
        a = answers[r["clip"]]
        if "error" in a:
            sys.exit(f"{r['clip']}: {a['error']}")
        length = int(r["length"])
        score = a["best_score"]
        best = a["candidates"][0] if a["candidates"] else None
        if r["condition"] == "clean" or r["member"] == "0":
            times[length].append(a["cpu_ms"])
            match_times[length].append(a["match_ms"])
        if r["member"] == "0":
            nonmembers += 1
            nonmember_scores.append((score, r["condition"], length))
            if score >= T:
                false_matches.append(r["clip"])
            continue
        key = (r["condition"], length)
        total[key] = total.get(key, 0) + 1
        right = (best is not None and os.path.basename(best["path"]) == r["source"]
                 and abs(best["offset"] - float(r["start"])) <= 1.0)
        if score >= T and right:
            correct[key] = correct.get(key, 0) + 1
        elif score >= T:
            wrong += 1
        if right:
            member_scores.append((score, r["condition"], length))

    hours = stats["hours"]
    audio_seconds = hours * 3600
    conditions = list(dict.fromkeys(r["condition"] for r in rows if r["member"] == "1"))
    print(f"### Analysis rate {args.rate} samples per second (threshold {T})\n")
    print("| condition | 5 s clips | 10 s clips |")
    print("|---|---|---|")
    for c in conditions:
        cells = []
        for length in (5, 10):
            n = total.get((c, length), 0)
            k = correct.get((c, length), 0)
            cells.append(f"{100 * k / n:.0f}% ({k}/{n})" if n else "-")
        print(f"| {c} | {cells[0]} | {cells[1]} |")
    print()
    print(f"- false matches: {len(false_matches)} of {nonmembers} clips not in the index"
          f" ({sum(1 for s in nonmember_scores if s[1] == 'speech')} speech,"
          f" {sum(1 for s in nonmember_scores if s[1] != 'speech')} held-out tracks);"
          f" member clips answered with a wrong track or offset: {wrong}")
    for length in (10, 5):
        print(f"- query time, {length} s clips: median {statistics.median(times[length]):.1f} ms,"
              f" 95th percentile {percentile(times[length], 95):.1f} ms of processor time"
              f" (decode + fingerprint + match); the lookup and vote alone: median"
              f" {statistics.median(match_times[length]):.2f} ms, 95th percentile"
              f" {percentile(match_times[length], 95):.2f} ms")
    print(f"- index: {stats['tracks']} tracks, {hours:.2f} h, {stats['records']} records,"
          f" {stats['bytes'] / 1e6:.2f} MB on disk = {stats['bytes_per_hour'] / 1e6:.2f} MB per hour of audio")
    print(f"- indexing: {audio_seconds / cpu:.0f} audio seconds per CPU second"
          f" ({cpu:.1f} s CPU, {wall:.1f} s wall on {os.cpu_count()} cores)")
    ns = sorted(s for s, _, _ in nonmember_scores)
    ms = sorted(s for s, _, _ in member_scores)
    print(f"- best scores of clips not in the index: max {ns[-1]}, 99th percentile {percentile(ns, 99):.1f},"
          f" median {statistics.median(ns):.0f}; by kind: speech max"
          f" {max(s for s, c, _ in nonmember_scores if c == 'speech')}, held-out tracks max"
          f" {max(s for s, c, _ in nonmember_scores if c != 'speech')}")
    print(f"- scores of right answers (any score): 1st percentile {percentile(ms, 1):.1f},"
          f" 5th {percentile(ms, 5):.1f}, median {statistics.median(ms):.0f};"
          f" right answers below the threshold: {sum(1 for s in ms if s < T)}")
    hist = {}
    for s in ns:
        hist[s] = hist.get(s, 0) + 1
    print("- histogram of non-member best scores: " + ", ".join(f"{s}: {n}" for s, n in sorted(hist.items())))
    sweep = []
    for t in range(max(2, T - 6), T + 7):
        fm = sum(1 for s in ns if s >= t)
        ok = sum(1 for s in ms if s >= t)
        sweep.append(f"{t}: {fm} false / {ok} right")
    print("- threshold sweep (false matches / right answers of members): " + "; ".join(sweep))


if __name__ == "__main__":
    main()
