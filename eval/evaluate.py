#!/usr/bin/env python3
"""Indexes the corpus at one analysis rate, identifies every clip of the
manifest and prints the evaluation table (markdown).

Correct: the best candidate clears the clip's threshold (the tool's, chosen
per clip, unless --threshold), names the clip's track and puts the clip's
start within 1 s of the true offset. False match: a clip that is not in the
index gets a candidate. A wrong answer with confidence above 0.9 is counted
apart. Times are processor times of one thread, as the tool reports them with
--timing.

Impostor scores, from which the threshold is chosen: the best score of every
clip that is not in the index, and for every member clip the best score on a
track that is neither its own nor another version of the same piece. Above
their 90th percentile they are fitted with an exponential tail (mean
excess), which gives the chance that an impostor reaches a threshold.
"""
import argparse
import csv
import json
import math
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_clips import variant_stem  # noqa: E402


def percentile(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    k = (len(values) - 1) * p / 100
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def tail_fit(scores, quantile=0.9):
    """Exponential tail above the given quantile: (u, share above u, mean excess)."""
    ordered = sorted(scores)
    u = ordered[int(len(ordered) * quantile)]
    excess = [x - u for x in ordered if x > u]
    beta = max(1e-9, sum(excess) / len(excess)) if excess else 1.0
    return u, len(excess) / len(ordered), beta


def tail_chance(fit, threshold):
    """Fitted chance that an impostor scores at least `threshold`."""
    u, share, beta = fit
    return share * math.exp(-(threshold - 0.5 - u) / beta) if threshold > u else share


def tail_threshold(fit, chance):
    u, share, beta = fit
    return math.ceil(u + 0.5 + beta * math.log(share / chance))


def build_index(tool, db, rate, tracks):
    # An index is a directory (segments and a catalogue); older ones were one file.
    if os.path.isdir(db):
        shutil.rmtree(db)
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


def identify(tool, db, clips, jobs, extra):
    # A few processes, each opening the index once and answering many clips.
    chunks = [clips[i::jobs] for i in range(jobs)]

    # Whole tracks are queried whole (tools that read only a clip's start by
    # default say so in their help).
    helptext = subprocess.run([tool, "identify", "--help"], capture_output=True, text=True).stdout
    whole = ["--clip-seconds", "3600"] if "--clip-seconds" in helptext else []

    def run(chunk):
        out = subprocess.run([tool, "identify", "--db", db, "--format", "json", "--timing"] + whole + extra + chunk,
                             capture_output=True, text=True)
        if out.returncode not in (0, 3):
            sys.exit(f"identify failed ({out.returncode}): {out.stderr}")
        return [json.loads(line) for line in out.stdout.splitlines()]

    answers = {}
    with ThreadPoolExecutor(jobs) as pool:
        for chunk, result in zip(chunks, pool.map(run, chunks)):
            for clip, a in zip(chunk, result):
                answers[clip] = a
    return answers


def cell(k, n):
    return f"{100 * k / n:.0f}% ({k}/{n})" if n else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "cli", "sonmark"))
    ap.add_argument("--work", default=os.path.join(ROOT, "corpus", "eval"))
    ap.add_argument("--rate", type=int, default=8000)
    ap.add_argument("--threshold", type=int, help="least score of a match (default: the tool's, per clip)")
    # Few processes, so that processor times are not inflated by contention.
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    ap.add_argument("--summary", help="also write the figures as JSON to this file")
    ap.add_argument("--reuse-index", action="store_true", help="use the index built by an earlier run")
    ap.add_argument("--identify-option", action="append", default=[], metavar="OPTION",
                    help="passed to every identify (e.g. --identify-option=--more-phases)")
    args = ap.parse_args()

    with open(os.path.join(args.work, "manifest.csv")) as f:
        rows = list(csv.DictReader(f))
    with open(os.path.join(args.work, "indexed.txt")) as f:
        tracks = [line.strip() for line in f if line.strip()]
    db = os.path.join(args.work, f"index-{args.rate}.db")

    if args.reuse_index and os.path.exists(db):
        stats = json.loads(subprocess.run([args.tool, "index", "stats", "--db", db, "--format", "json"],
                                          check=True, capture_output=True, text=True).stdout)
        cpu = wall = float("nan")
    else:
        stats, cpu, wall = build_index(args.tool, db, args.rate, tracks)
    clips = [r["clip"] for r in rows]
    chosen = ["--threshold", str(args.threshold)] if args.threshold else []
    answers = identify(args.tool, db, clips, args.jobs, chosen + ["--top", "3"] + args.identify_option)
    # Every score, for the impostor statistics: the best other pieces too.
    scores = identify(args.tool, db, clips, args.jobs, ["--threshold", "1", "--top", "8"] + args.identify_option)
    with open(os.path.join(args.work, f"answers-{args.rate}.json"), "w") as f:
        json.dump({"answers": answers, "scores": scores}, f)

    member_scores, nonmember_scores, impostors = [], [], []
    correct, total, wrong, wrong_confident, too_few = {}, {}, 0, 0, 0
    false_matches, nonmembers = [], {}
    times, match_times = {}, {}
    for r in rows:
        a, sa = answers[r["clip"]], scores[r["clip"]]
        if "error" in a:
            sys.exit(f"{r['clip']}: {a['error']}")
        length = r["length"]
        # Tools before the per-clip threshold: their fixed default.
        T = a.get("threshold", args.threshold or round(36 * args.rate / 8000))
        best = a["candidates"][0] if a["candidates"] else None
        times.setdefault(length, []).append(a["cpu_ms"])
        match_times.setdefault(length, []).append(a["match_ms"])
        if r["member"] == "0":
            key = (r["condition"], length)
            nonmembers[key] = nonmembers.get(key, 0) + 1
            nonmember_scores.append((sa["best_score"], r["condition"], length))
            impostors.append({"score": sa["best_score"], "records": sa["query_records"], "length": length,
                              "threshold": T})
            if best is not None:
                false_matches.append((r["clip"], best["score"], T))
            continue
        too_few += bool(a.get("too_few_records"))
        others = [c for c in sa["candidates"]
                  if variant_stem(os.path.basename(c["path"])) != variant_stem(r["source"])]
        impostors.append({"score": others[0]["score"] if others else 0, "records": sa["query_records"],
                          "length": length, "threshold": T})
        key = (r["condition"], length)
        total[key] = total.get(key, 0) + 1
        right = (best is not None and os.path.basename(best["path"]) == r["source"]
                 and abs(best["offset"] - float(r["start"])) <= 1.0)
        if right:
            correct[key] = correct.get(key, 0) + 1
        elif best is not None:
            wrong += 1
            wrong_confident += best["confidence"] > 0.9
        top = sa["candidates"][0] if sa["candidates"] else None
        if top and os.path.basename(top["path"]) == r["source"] and abs(top["offset"] - float(r["start"])) <= 1.0:
            member_scores.append((top["score"], r["condition"], length, T))

    hours = stats["hours"]
    audio_seconds = hours * 3600
    conditions = list(dict.fromkeys(r["condition"] for r in rows if r["member"] == "1"))
    member_lengths = sorted({r["length"] for r in rows if r["member"] == "1"}, key=int)
    print(f"### {os.path.relpath(args.work, ROOT)}: analysis rate {args.rate} samples per second"
          f" (threshold {'fixed at ' + str(args.threshold) if args.threshold else 'automatic, per clip'})\n")
    print("| condition | " + " | ".join(f"{n} s clips" for n in member_lengths) + " |")
    print("|---|" + "---|" * len(member_lengths))
    for c in conditions:
        print(f"| {c} | " + " | ".join(cell(correct.get((c, n), 0), total.get((c, n), 0)) for n in member_lengths)
              + " |")
    print("| all | " + " | ".join(cell(sum(v for (c, l), v in correct.items() if l == n),
                                        sum(v for (c, l), v in total.items() if l == n)) for n in member_lengths) + " |")
    print()
    by_length = {}
    for (c, length), count in nonmembers.items():
        by_length[length] = by_length.get(length, 0) + count
    false_by_length = {}
    for clip, _, _ in false_matches:
        length = next(r["length"] for r in rows if r["clip"] == clip)
        false_by_length[length] = false_by_length.get(length, 0) + 1
    print(f"- false matches: {len(false_matches)} of {sum(nonmembers.values())} clips not in the index ("
          + ", ".join(f"{false_by_length.get(l, 0)} of {by_length[l]} at {l}{' s' if l != 'whole' else ' tracks'}"
                      for l in sorted(by_length, key=lambda x: (x == "whole", int(x) if x != "whole" else 0)))
          + f"); member clips answered with a wrong track or offset: {wrong}, of them with confidence"
          f" above 0.9: {wrong_confident}; member clips with too few records: {too_few}")
    for clip, score, T in false_matches:
        print(f"  - false: {os.path.relpath(clip, ROOT) if clip.startswith('/') else clip} score {score} threshold {T}")
    for length in sorted(times, key=lambda x: (x == "whole", int(x) if x != "whole" else 0)):
        print(f"- query time, {length}{' s' if length != 'whole' else ''} clips: median"
              f" {statistics.median(times[length]):.1f} ms, 95th percentile {percentile(times[length], 95):.1f} ms"
              f" of processor time (decode + fingerprint + match); the lookup and vote alone: median"
              f" {statistics.median(match_times[length]):.2f} ms, 95th percentile"
              f" {percentile(match_times[length], 95):.2f} ms")
    print(f"- index: {stats['tracks']} tracks, {hours:.2f} h, {stats['records']} records,"
          f" {stats['bytes'] / 1e6:.2f} MB on disk = {stats['bytes_per_hour'] / 1e6:.2f} MB per hour of audio")
    if cpu == cpu:
        print(f"- indexing: {audio_seconds / cpu:.0f} audio seconds per CPU second"
              f" ({cpu:.1f} s CPU, {wall:.1f} s wall on {os.cpu_count()} cores)")
    ns = sorted(s for s, _, _ in nonmember_scores)
    ms = sorted(s for s, _, _, _ in member_scores)
    print(f"- best scores of clips not in the index: max {ns[-1]}, 99th percentile {percentile(ns, 99):.1f},"
          f" median {statistics.median(ns):.0f}; by length: "
          + ", ".join(f"{l}: max {max(s for s, _, x in nonmember_scores if x == l)}" for l in by_length))
    print(f"- scores of right answers (any score): 1st percentile {percentile(ms, 1):.1f},"
          f" 5th {percentile(ms, 5):.1f}, median {statistics.median(ms):.0f};"
          f" right answers below their threshold: {sum(1 for s, _, _, T in member_scores if s < T)}")
    margin = sorted(i["score"] - i["threshold"] for i in impostors)
    print(f"- impostor scores ({len(impostors)}: every clip not in the index, and every member clip's best other"
          f" piece) less the clip's threshold: max {margin[-1]:+d}, 99th percentile {percentile(margin, 99):+.1f};"
          f" by length: " + ", ".join(
              f"{l}: max score {max(i['score'] for i in impostors if i['length'] == l)}"
              f" (threshold {min(i['threshold'] for i in impostors if i['length'] == l)}"
              f"..{max(i['threshold'] for i in impostors if i['length'] == l)})"
              for l in sorted({i['length'] for i in impostors}, key=lambda x: (x == 'whole', int(x) if x != 'whole' else 0))))
    fit = tail_fit([i["score"] for i in impostors if i["length"] == "10"])
    print(f"- 10 s impostors: 90th percentile {fit[0]}, exponential tail above it with mean excess {fit[2]:.2f};"
          f" threshold for 1e-5 per query: {tail_threshold(fit, 1e-5)}")
    with open(os.path.join(args.work, f"impostors-{args.rate}.json"), "w") as f:
        json.dump(impostors, f)

    if args.summary:
        summary = {
            "rate": args.rate,
            "correct": {f"{c}/{n}": [correct.get((c, n), 0), total.get((c, n), 0)]
                        for c in conditions for n in member_lengths},
            "false_matches": len(false_matches), "nonmembers": sum(nonmembers.values()), "wrong_answers": wrong,
            "wrong_confident": wrong_confident,
            "query_ms": {n: [statistics.median(v), percentile(v, 95)] for n, v in times.items()},
            "match_ms": {n: [statistics.median(v), percentile(v, 95)] for n, v in match_times.items()},
            "mb_per_hour": stats["bytes_per_hour"] / 1e6,
            "audio_s_per_cpu_s": audio_seconds / cpu if cpu == cpu else None,
            "nonmember_max": ns[-1],
        }
        with open(args.summary, "w") as f:
            json.dump(summary, f, indent=1)


if __name__ == "__main__":
    main()
