#!/usr/bin/env python3
"""Makes the seeded query clips of the evaluation and their manifest.

Members: excerpts of 5 s and 10 s at random offsets of indexed tracks, each
excerpt in every condition (clean, white noise at 10/5/0/-5 dB SNR, pink
noise at 10/5/0 dB, MP3 at 32 kbit/s, telephone band 300-3400 Hz, gain -20 dB
and +6 dB, speed 0.98 and 1.02, reverb, and a room-like chain: band limit,
echo, compression, white noise at 5 dB and AAC at 32 kbit/s). Non-members:
excerpts of 5 s, 10 s and 60 s of tracks held out of the index, the whole
held-out tracks, and synthetic speech (espeak-ng). Uses ffmpeg, sox and
espeak-ng; the Python standard library only.
"""
import argparse
import array
import csv
import math
import os
import random
import re
import subprocess
import sys
import wave
from concurrent.futures import ProcessPoolExecutor

RATE = 44100  # clips keep the corpus rate; the tool resamples them
CONDITIONS = ["clean", "noise10", "noise5", "noise0", "noise-5", "pink10", "pink5", "pink0", "mp3_32k",
              "telephone", "gain-20", "gain+6", "speed0.98", "speed1.02", "reverb", "room"]
LENGTHS = [5, 10]

# Sentences for the synthetic speech (written for this evaluation).
SENTENCES = [
    "The weather report for the coast says rain in the morning and sun after noon.",
    "Please remember to close the window before you leave the office tonight.",
    "Seven hundred and twelve people visited the museum during the holiday.",
    "A small boat drifted slowly past the harbour wall at dawn.",
    "The train to the north leaves from platform four at half past nine.",
    "Numbers, letters and colours were written on every page of the notebook.",
    "She asked whether the library would stay open until eight o'clock.",
    "Heavy traffic is expected on the bridge because of road works.",
    "The committee will meet again next Thursday to discuss the budget.",
    "Fresh bread, cheese and apples were sold at the market square.",
    "Turn left at the second crossing and follow the river for a mile.",
    "The old clock in the tower has not worked for many years.",
    "Our next guest has travelled the world collecting recipes.",
    "If the battery runs low, the device switches itself off.",
    "Children played football in the park until it grew dark.",
    "The recording starts after the signal; speak clearly and slowly.",
]
VOICES = ["en", "en-us", "en-gb-scotland", "de", "fr", "es", "it", "nl"]


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                          "-of", "csv=p=0", path], check=True, capture_output=True, text=True)
    return float(out.stdout.strip())


def excerpt(track, start, seconds, out):
    # -ss after -i: sample-accurate, the excerpt starts exactly at `start`.
    run(["ffmpeg", "-v", "error", "-y", "-i", track, "-ss", f"{start:.6f}", "-t", str(seconds),
         "-ac", "1", "-ar", str(RATE), "-c:a", "pcm_s16le", out])


def pink(rng, n):
    """n samples of unit-variance pink (1/f) noise: white noise through
    Kellet's economy filter, whose response lies within 0.05 dB of -3 dB per
    octave above a tenth of a percent of the rate."""
    b0 = b1 = b2 = 0.0
    out = []
    for _ in range(n):
        w = rng.gauss(0, 1)
        b0 = 0.99765 * b0 + w * 0.0990460
        b1 = 0.96300 * b1 + w * 0.2965164
        b2 = 0.57000 * b2 + w * 1.0526913
        out.append(b0 + b1 + b2 + w * 0.1848)
    power = sum(x * x for x in out) / max(1, n)
    scale = 1 / math.sqrt(power) if power else 0
    return [x * scale for x in out]


def add_noise(src, snr_db, seed, out, colour="white"):
    with wave.open(src, "rb") as w:
        params = w.getparams()
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        samples.byteswap()
    power = sum(s * s for s in samples) / max(1, len(samples))
    sigma = math.sqrt(power / 10 ** (snr_db / 10))
    rng = random.Random(seed)
    noise = pink(rng, len(samples)) if colour == "pink" else [rng.gauss(0, 1) for _ in samples]
    noisy = array.array("h", (max(-32768, min(32767, round(s + sigma * n))) for s, n in zip(samples, noise)))
    if sys.byteorder == "big":
        noisy.byteswap()
    with wave.open(out, "wb") as w:
        w.setparams(params)
        w.writeframes(noisy.tobytes())


def degrade(base, condition, seed, out_stem):
    """Writes the clip of one condition; returns its path."""
    if condition == "clean":
        return base
    if condition.startswith("noise") or condition.startswith("pink"):
        out = out_stem + ".wav"
        prefix = "noise" if condition.startswith("noise") else "pink"
        add_noise(base, float(condition[len(prefix):]), seed, out, "white" if prefix == "noise" else "pink")
        return out
    if condition == "room":
        # A phone held up in a room: band limit, an early echo, a
        # compressor, background noise, then a low-rate AAC upload.
        shaped, noisy, out = out_stem + "_shaped.wav", out_stem + "_noisy.wav", out_stem + ".m4a"
        run(["sox", base, shaped, "sinc", "200-5000", "echo", "0.8", "0.7", "45", "0.35",
             "compand", "0.02,0.25", "6:-70,-60,-20", "-5", "-90", "0.05"])
        add_noise(shaped, 5, seed, noisy)
        run(["ffmpeg", "-v", "error", "-y", "-i", noisy, "-c:a", "aac", "-b:a", "32k", out])
        os.remove(shaped)
        os.remove(noisy)
        return out
    if condition == "mp3_32k":
        out = out_stem + ".mp3"
        run(["ffmpeg", "-v", "error", "-y", "-i", base, "-c:a", "libmp3lame", "-b:a", "32k", out])
        return out
    out = out_stem + ".wav"
    if condition == "telephone":
        run(["sox", base, out, "sinc", "300-3400"])
    elif condition.startswith("gain"):
        run(["sox", "-G" if condition == "gain-20" else "-V1", base, out, "vol", condition[4:] + "dB"])
    elif condition.startswith("speed"):
        run(["sox", base, out, "speed", condition[5:]])
    elif condition == "reverb":
        # A large hall, wet and dry mixed; the tail past the clip is cut.
        run(["sox", base, out, "reverb", "70", "50", "90", "100", "20", "0"])
    else:
        raise ValueError(condition)
    return out


def make_member(job):
    index, track, start, seconds, clipdir, seed = job
    stem = os.path.join(clipdir, f"m{seconds:02d}_{index:03d}")
    base = stem + "_clean.wav"
    excerpt(track, start, seconds, base)
    rows = []
    for k, condition in enumerate(CONDITIONS):
        path = degrade(base, condition, seed * 1000 + k, f"{stem}_{condition}")
        rows.append({"clip": path, "member": 1, "source": os.path.basename(track), "start": f"{start:.6f}",
                     "length": seconds, "condition": condition})
    return rows


def make_holdout(job):
    index, track, start, seconds, clipdir = job
    if seconds is None:  # the whole track, as the file is
        return [{"clip": track, "member": 0, "source": os.path.basename(track), "start": "0", "length": "whole",
                 "condition": "held-out track"}]
    path = os.path.join(clipdir, f"h{seconds:02d}_{index:03d}.wav")
    excerpt(track, start, seconds, path)
    return [{"clip": path, "member": 0, "source": os.path.basename(track), "start": f"{start:.6f}",
             "length": seconds, "condition": "held-out track"}]


def make_speech(job):
    index, seconds, seed, clipdir = job
    rng = random.Random(seed)
    text = " ".join(rng.sample(SENTENCES, 6))
    voice = rng.choice(VOICES)
    raw = os.path.join(clipdir, f"s{seconds:02d}_{index:03d}_raw.wav")
    path = os.path.join(clipdir, f"s{seconds:02d}_{index:03d}.wav")
    run(["espeak-ng", "-v", voice, "-s", str(rng.randint(130, 190)), "-p", str(rng.randint(30, 70)),
         "-w", raw, text])
    # Speech at the clip length and the corpus rate: padded, then cut.
    run(["sox", raw, "-r", str(RATE), "-c", "1", path, "pad", "0", str(seconds), "trim", "0", str(seconds)])
    os.remove(raw)
    return [{"clip": path, "member": 0, "source": "speech:" + voice, "start": "0", "length": seconds,
             "condition": "speech"}]


ANALYSIS_RATES = [8000, 11025, 16000]


def off_the_hop_grid(start):
    """Moves a start that falls within one sample of a multiple of the hop
    (512 samples) at the corpus rate or an analysis rate a little later: a
    clip starting on the grid would align exactly with the indexed frames,
    which real queries never do."""
    while any(abs(x - round(x)) * 512 < 1 for x in (start * r / 512 for r in [RATE] + ANALYSIS_RATES)):
        start += 37 / RATE
    return start


def variant_stem(name):
    # frantic / frantic-old, victory / victory2: versions of one piece.
    return re.sub(r"(-old|2)$", "", os.path.splitext(name)[0])


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--music", help="folder of the corpus tracks (*.ogg)")
    ap.add_argument("--tracks", help="file naming the corpus tracks, one path a line (instead of --music)")
    ap.add_argument("--out", required=True, help="folder for the clips and manifest.csv")
    ap.add_argument("--seed", type=int, default=6)
    ap.add_argument("--per-condition", type=int, default=30, help="member excerpts per clip length")
    ap.add_argument("--holdout-tracks", type=int, default=6)
    ap.add_argument("--holdout-clips", type=int, default=100, help="held-out excerpts per clip length")
    ap.add_argument("--workers", type=int, default=min(6, os.cpu_count() or 1))
    ap.add_argument("--speech-clips", type=int, default=60, help="speech clips per clip length")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    if args.tracks:
        with open(args.tracks) as f:
            tracks = sorted(line.strip() for line in f if line.strip())
    else:
        tracks = sorted(os.path.join(args.music, f) for f in os.listdir(args.music) if f.endswith(".ogg"))
    lengths = {t: duration(t) for t in tracks}
    stems = [variant_stem(os.path.basename(t)) for t in tracks]
    # Held-out tracks: long enough for 10 s clips, and no other version of
    # the piece in the index.
    eligible = [t for t, s in zip(tracks, stems) if stems.count(s) == 1 and lengths[t] >= 90]
    holdout = sorted(rng.sample(eligible, args.holdout_tracks))
    indexed = [t for t in tracks if t not in holdout]

    clipdir = os.path.join(args.out, "clips")
    os.makedirs(clipdir, exist_ok=True)
    member_jobs, holdout_jobs, speech_jobs = [], [], []
    for seconds in LENGTHS:
        sources = [t for t in indexed if lengths[t] >= seconds + 2]
        for i in range(args.per_condition):
            t = rng.choice(sources)
            start = off_the_hop_grid(rng.uniform(0, lengths[t] - seconds - 1))
            member_jobs.append((i, t, start, seconds, clipdir, rng.randrange(1 << 30)))
        for i in range(args.holdout_clips):
            t = rng.choice(holdout)
            holdout_jobs.append((i, t, rng.uniform(0, lengths[t] - seconds - 1), seconds, clipdir))
        for i in range(args.speech_clips):
            speech_jobs.append((i, seconds, rng.randrange(1 << 30), clipdir))
    # Long non-member queries: chance alignments grow with the query.
    for i in range(args.holdout_clips):
        t = rng.choice(holdout)
        holdout_jobs.append((i, t, rng.uniform(0, lengths[t] - 61), 60, clipdir))
    holdout_jobs += [(i, t, 0, None, clipdir) for i, t in enumerate(holdout)]

    rows = []
    with ProcessPoolExecutor(max_workers=args.workers) as pool:
        for fn, jobs in ((make_member, member_jobs), (make_holdout, holdout_jobs), (make_speech, speech_jobs)):
            for r in pool.map(fn, jobs):
                rows.extend(r)
    with open(os.path.join(args.out, "manifest.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["clip", "member", "source", "start", "length", "condition"])
        w.writeheader()
        w.writerows(rows)
    with open(os.path.join(args.out, "indexed.txt"), "w") as f:
        f.write("\n".join(indexed) + "\n")
    print(f"{len(rows)} clips ({sum(r['member'] == 0 for r in rows)} not in the index); "
          f"{len(indexed)} tracks to index, held out: {', '.join(os.path.basename(t) for t in holdout)}")


if __name__ == "__main__":
    main()
