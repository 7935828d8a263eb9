#!/usr/bin/env python3
"""Prints the evaluation of several analysis rates side by side (markdown),
from the summaries that evaluate.py --summary wrote."""
import argparse
import json
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("rates", nargs="+", type=int)
    ap.add_argument("--work", default=os.path.join(ROOT, "corpus", "eval"))
    args = ap.parse_args()
    runs = []
    for rate in args.rates:
        with open(os.path.join(args.work, f"summary-{rate}.json")) as f:
            runs.append(json.load(f))

    print("| | " + " | ".join(f"{r['rate']} Hz" for r in runs) + " |")
    print("|---" * (len(runs) + 1) + "|")

    def row(label, cells):
        print(f"| {label} | " + " | ".join(cells) + " |")

    for key in runs[0]["correct"]:
        condition, length = key.split("/")
        cells = []
        for r in runs:
            k, n = r["correct"][key]
            cells.append(f"{100 * k / n:.0f}%" if n else "-")
        row(f"{condition}, {length} s", cells)
    row("false matches (clips not in the index)", [f"{r['false_matches']} of {r['nonmembers']}" for r in runs])
    row("member clips answered wrongly", [str(r["wrong_answers"]) for r in runs])
    row("wrong answers with confidence above 0.9", [str(r["wrong_confident"]) for r in runs])
    for n in ("10", "5"):
        row(f"{n} s query, whole (median / p95 ms)", [f"{r['query_ms'][n][0]:.1f} / {r['query_ms'][n][1]:.1f}" for r in runs])
        row(f"{n} s query, lookup and vote (median / p95 ms)",
            [f"{r['match_ms'][n][0]:.2f} / {r['match_ms'][n][1]:.2f}" for r in runs])
    row("index size (MB per hour)", [f"{r['mb_per_hour']:.2f}" for r in runs])
    row("indexing (audio s per CPU s)", [f"{r['audio_s_per_cpu_s']:.0f}" for r in runs])
    row("highest non-member score", [str(r["nonmember_max"]) for r in runs])


if __name__ == "__main__":
    main()
