#!/usr/bin/env python3
"""`sonmark monitor` on a long seeded stream made from the development corpus.

The stream alternates excerpts of indexed tracks (15 to 45 s, some straight
after another) with audio that is not in the index (held-out tracks and
synthetic speech clips of eval/make_clips.py). Prints, per excerpt, the
error of the reported start and end, and the report delays (stream time at
which the start was reported minus the true start, and the same for the
end); then the segments that match no excerpt (false), and the tool's
processor time and peak memory relative to the stream's length.

--broadcast plays the stream through a broadcast-like chain (a compressor,
white noise at 15 dB SNR, MP3 at 128 kbit/s); --speed plays it faster or
slower (sox speed: pitch and tempo together), which calls for
--speed-search. Everything stays in corpus/ (git-ignored).
"""
import argparse
import csv
import json
import os
import random
import statistics
import subprocess
import sys
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_clips import add_noise  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RATE = 8000


def decode(path, start=None, seconds=None):
    cmd = ["ffmpeg", "-v", "error", "-i", path]
    if start is not None:
        cmd += ["-ss", f"{start:.6f}", "-t", f"{seconds:.6f}"]
    cmd += ["-ac", "1", "-ar", str(RATE), "-f", "s16le", "-"]
    return subprocess.run(cmd, check=True, capture_output=True).stdout


def duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                         check=True, capture_output=True, text=True)
    return float(out.stdout.strip())


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "cli", "sonmark"))
    ap.add_argument("--db", default=os.path.join(ROOT, "corpus", "eval", "index-8000.db"))
    ap.add_argument("--work", default=os.path.join(ROOT, "corpus", "eval"))
    ap.add_argument("--excerpts", type=int, default=30)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--tolerance", type=float, default=1.0, help="seconds a bound may be off")
    ap.add_argument("--verbose", action="store_true", help="show the excerpts whose bounds are off")
    ap.add_argument("--broadcast", action="store_true", help="compressor, 15 dB noise and MP3 128k over the stream")
    ap.add_argument("--speed", type=float, default=1.0, help="play the stream at this speed")
    ap.add_argument("--tool-args", default="", help="more arguments for `sonmark monitor`, e.g. --speed-search")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    indexed = [l.strip() for l in open(os.path.join(args.work, "indexed.txt")) if l.strip()]
    rows = list(csv.DictReader(open(os.path.join(args.work, "manifest.csv"))))
    unknown = [r["clip"] for r in rows if r["member"] == "0" and r["length"] == "10"]
    pcm = bytearray()
    truth = []
    for i in range(args.excerpts):
        if rng.random() < 0.75:  # a gap of unknown audio, else straight on
            for clip in rng.sample(unknown, rng.randint(1, 2)):
                pcm += decode(clip)
        track = rng.choice(indexed)
        seconds = rng.uniform(15, 45)
        start = rng.uniform(0, max(0.0, duration(track) - seconds - 1))
        piece = decode(track, start, seconds)[: int(seconds * RATE) * 2]
        # Excerpts that run to the track's end often end in a fade to silence,
        # which carries no landmarks: their ends are told apart below.
        truth.append({"path": os.path.basename(track), "stream_start": len(pcm) / 2 / RATE, "track_start": start,
                      "seconds": len(piece) / 2 / RATE, "to_end": start + seconds + 1.5 >= duration(track)})
        pcm += piece
    pcm += decode(unknown[0])
    stream = os.path.join(args.work, "monitor-stream.wav")
    with wave.open(stream, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(pcm))
    if args.speed != 1.0:
        played = os.path.join(args.work, "monitor-stream-speed.wav")
        subprocess.run(["sox", stream, played, "speed", str(args.speed), "rate", str(RATE)], check=True)
        stream = played
        for t in truth:
            t["stream_start"] /= args.speed
            t["seconds"] /= args.speed
    if args.broadcast:
        squeezed = os.path.join(args.work, "monitor-stream-compressed.wav")
        noisy = os.path.join(args.work, "monitor-stream-noisy.wav")
        subprocess.run(["sox", stream, squeezed, "compand", "0.02,0.25", "6:-70,-60,-20", "-5", "-90", "0.05"],
                       check=True)
        add_noise(squeezed, 15, args.seed, noisy)
        stream = os.path.join(args.work, "monitor-stream-broadcast.mp3")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", noisy, "-c:a", "libmp3lame", "-b:a", "128k", stream],
                       check=True)
    with wave.open(os.path.join(args.work, "monitor-stream.wav")) as w:
        total = w.getnframes() / RATE / args.speed

    out = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", args.tool, "monitor", "--db", args.db, "--format",
                          "json"] + args.tool_args.split() + [stream], capture_output=True, text=True, check=True)
    user, system, rss = out.stderr.strip().splitlines()[-1].split()
    events = [json.loads(l) for l in out.stdout.splitlines()]
    events = [e for e in events if e["event"] != "unknown"]
    # A resume withdraws the end just before it of the same segment.
    kept = []
    for e in events:
        if e["event"] == "resume":
            k = max(i for i, x in enumerate(kept) if x["event"] == "end" and x["path"] == e["path"]
                    and abs(x["stream_start"] - e["stream_start"]) < 1e-6)
            del kept[k]
            resumes = globals().setdefault("resumes", [])
            resumes.append(e)
            continue
        kept.append(e)
    events = kept
    starts = [e for e in events if e["event"] == "start"]
    ends = [e for e in events if e["event"] == "end"]
    used = set()
    start_err, end_err, end_err_fade, delays, end_delays, right = [], [], [], [], [], 0
    for t in truth:
        true_end = t["stream_start"] + t["seconds"]
        best = None
        for k, e in enumerate(ends):
            overlap = min(true_end, e["stream_end"]) - max(t["stream_start"], e["stream_start"])
            if os.path.basename(e["path"]) == t["path"] and overlap > 0 and k not in used and (best is None or overlap > best[1]):
                best = (k, overlap)
        if best is None:
            if args.verbose:
                print(f"  missed: {t['path']} at {t['stream_start']:.2f} s")
            continue
        k = best[0]
        used.add(k)
        e = ends[k]
        s = next(x for x in starts if x["path"] == e["path"] and abs(x["stream_start"] - e["stream_start"]) < 1e-9)
        offset_ok = abs((e["track_start"] - e["stream_start"]) - (t["track_start"] - t["stream_start"])) <= 0.1
        se, ee = e["stream_start"] - t["stream_start"], e["stream_end"] - true_end
        start_err.append(se)
        (end_err_fade if t["to_end"] else end_err).append(ee)
        delays.append(s["reported_at"] - t["stream_start"])
        if not t["to_end"]:
            end_delays.append(e["reported_at"] - true_end)
        if offset_ok and abs(se) <= args.tolerance and (abs(ee) <= args.tolerance or t["to_end"]):
            right += 1
        elif args.verbose:
            print(f"  off: {t['path']} at {t['stream_start']:.2f}-{true_end:.2f} s; reported"
                  f" {e['stream_start']:.2f}-{e['stream_end']:.2f} s, track offset"
                  f" {'right' if offset_ok else 'wrong'}")
    false = len(ends) - len(used)
    if args.verbose:
        for k, e in enumerate(ends):
            if k not in used:
                print(f"  false: {os.path.basename(e['path'])} at {e['stream_start']:.2f}-{e['stream_end']:.2f} s")
        for t in truth:
            print(f"  truth: {t['path']} {t['stream_start']:.2f}-{t['stream_start'] + t['seconds']:.2f}")

    def q(v, p):
        v = sorted(v)
        return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]

    print(f"stream {total / 60:.1f} min, {len(truth)} excerpts, {len(ends)} segments reported")
    print(f"- excerpts found: {len(used)}; with both bounds within {args.tolerance} s (the start only for the"
          f" {sum(t['to_end'] for t in truth)} that run to the track's end) and the track position within 0.1 s: {right}")
    print(f"- segments matching no excerpt: {false}; ends withdrawn by a resume line: {len(globals().get('resumes', []))}")
    if start_err:
        print(f"- start error s: median {statistics.median(start_err):+.2f}, range {min(start_err):+.2f}..{max(start_err):+.2f}")
        print(f"- end error s: median {statistics.median(end_err):+.2f}, range {min(end_err):+.2f}..{max(end_err):+.2f}")
        if end_err_fade:
            print(f"- end error s of excerpts that run to the track's end: median"
                  f" {statistics.median(end_err_fade):+.2f}, range {min(end_err_fade):+.2f}..{max(end_err_fade):+.2f}")
        print(f"- report delay s (start reported - true start): median {statistics.median(delays):.2f},"
              f" p95 {q(delays, 95):.2f}, max {max(delays):.2f}")
        if end_delays:
            print(f"- end report delay s (end reported - true end, excerpts not running to the track's end): median"
                  f" {statistics.median(end_delays):.2f}, p95 {q(end_delays, 95):.2f}, max {max(end_delays):.2f}")
    cpu = float(user) + float(system)
    print(f"- processor time {cpu:.1f} s for {total:.0f} s of stream ({total / cpu:.0f}x real time), peak memory {int(rss) / 1024:.0f} MB")


if __name__ == "__main__":
    main()
