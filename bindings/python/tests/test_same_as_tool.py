"""Python gives the tool's answers: the same index contents after add, the
same identify (plain and with speed search) and monitor results, on each
store the tool opens."""

import dataclasses
import tempfile
import unittest
from pathlib import Path

import numpy as np

import sonmark
from postgres import fresh_database
from signals import melody, write_wav
from tool import run_tool, tool_json_lines

RATE = 8000


def played_faster(samples, speed):
    """The samples as heard played `speed` times faster (pitch up too)."""
    positions = np.arange(0, len(samples) - 1, speed)
    return np.round(np.interp(positions, np.arange(len(samples)), samples)).astype(np.int16)


class SameAsTheTool:
    """Mixed into a TestCase per store; new_location() makes an empty index location."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.dir.cleanup)
        root = Path(cls.dir.name)
        tracks = [melody(20, seed) for seed in (1, 2, 3, 4)]
        tracks[3][12 * RATE:18 * RATE] = tracks[3][2 * RATE:8 * RATE]  # a passage that repeats
        cls.paths = [root / f"track{i}.wav" for i in range(len(tracks))]
        for path, samples in zip(cls.paths, tracks):
            write_wav(path, samples)
        broken = root / "broken.wav"
        broken.write_text("not audio\n")
        copy = root / "copy.wav"
        write_wav(copy, tracks[0])
        cls.inputs = [*cls.paths, broken, copy]
        cls.clips = {
            "plain": tracks[1][int(3.2 * RATE):int(9.2 * RATE)],
            "fast": played_faster(tracks[2][2 * RATE:10 * RATE], 1.02),
            "stranger": melody(6, 99),
            "repeat": tracks[3][3 * RATE:8 * RATE],  # at 3 s and at 13 s: close alternatives
            "short": tracks[1][4 * RATE:int(4.5 * RATE)],  # too few records to identify
        }
        for name, samples in cls.clips.items():
            write_wav(root / f"{name}.wav", samples)
        cls.stream = root / "stream.wav"
        write_wav(cls.stream, np.concatenate([tracks[0][:12 * RATE], melody(5, 98), tracks[2][3 * RATE:15 * RATE]]))

        # The same files, added by the tool to one index and by Python to another.
        cls.tools = cls.new_location()
        cls.tool_lines = run_tool("index", "add", "--jobs", 1, "--db", cls.tools, *cls.inputs,
                                  statuses=[1]).decode().splitlines()  # 1: a file failed
        cls.location = cls.new_location()
        cls.progress = []
        with sonmark.Index(cls.location, create=True) as index:
            cls.added = index.add(cls.inputs, progress=lambda *p: cls.progress.append(p), jobs=1)

    def test_add_stores_what_the_tool_stores(self):
        self.assertEqual([a.status for a in self.added], ["added"] * 4 + ["failed", "skipped"])
        self.assertEqual([line.split("\t")[:2] for line in self.tool_lines],
                         [[a.status, str(a.track)] for a in self.added if a.status != "failed"])
        self.assertIn("broken.wav", self.added[4].error)
        self.assertEqual(self.added[5].track, self.added[0].track)  # the same audio as track0
        self.assertEqual([(done, total, added) for done, total, added in self.progress],
                         [(i + 1, 6, a) for i, a in enumerate(self.added)])

        def contents(location):
            with sonmark.Index(location) as index:
                return [dataclasses.astuple(t) for t in index.tracks()]
        self.assertEqual(contents(self.location), contents(self.tools))
        self.assertEqual([t.path for t in sonmark.Index(self.location).tracks()], [str(p) for p in self.paths])

    def test_identify_answers_as_the_tool(self):
        cases = [
            ("plain", []),
            ("stranger", []),
            ("fast", ["--speed-search"]),
            ("fast", ["--speed-search", "--speed-range", 4, "--speed-step", 1]),
            ("plain", ["--top", 3, "--threshold", 5]),
            ("plain", ["--clip-seconds", 3]),  # a file's start only
            ("repeat", []),
            ("repeat", ["--top", 3]),
            ("short", []),
        ]

        def matches(found):
            return [{"track": m.track, "path": m.path, "title": m.title, "artist": m.artist,
                     "offset": m.offset_seconds, "score": m.score, "confidence": m.confidence} for m in found]

        def as_json(found):
            """Candidates as the tool's JSON object, clip and speed left out."""
            return {"match": bool(found), "best_score": found.best_score, "query_records": found.query_records,
                    "threshold": found.threshold, "too_few_records": found.too_few_records,
                    "ambiguous": found.ambiguous, "votes": found.votes, "candidates": matches(found),
                    "alternatives": matches(found.alternatives)}

        with sonmark.Index(self.location) as index:
            for name, flags in cases:
                with self.subTest(clip=name, flags=flags):
                    clip = Path(self.dir.name) / f"{name}.wav"
                    tools, = tool_json_lines("identify", "--db", self.location, *flags, clip)
                    self.assertEqual(tools["match"], name not in ("stranger", "short"))
                    self.assertEqual(tools["ambiguous"], name == "repeat")
                    self.assertEqual(tools["too_few_records"], name == "short")
                    speed = "--speed-search" in flags
                    valued = [f for f in flags if f != "--speed-search"]
                    options = dict(zip(valued[0::2], valued[1::2]))
                    kwargs = dict(top=options.get("--top", 1), threshold=options.get("--threshold"),
                                  speed_search=speed, speed_range=options.get("--speed-range", 3.0),
                                  speed_step=options.get("--speed-step", 0.5))
                    given_as = [clip, self.clips[name]]  # a file, and its samples
                    if "--clip-seconds" in options:
                        kwargs["clip_seconds"] = options["--clip-seconds"]
                        given_as = [clip]
                    for given in given_as:
                        mine = index.candidates(given, **kwargs)
                        self.assertEqual(as_json(mine), {k: v for k, v in tools.items() if k not in ("clip", "speed")})
                        self.assertTrue(all(m.speed == tools.get("speed", 1.0) for m in mine + list(mine.alternatives)))
                        self.assertTrue(all(m.threshold == tools["threshold"] for m in mine + list(mine.alternatives)))
                        best = index.identify(given, **{k: v for k, v in kwargs.items() if k != "top"})
                        self.assertEqual(best, mine[0] if mine else None)
                        if best is not None:
                            self.assertEqual((best.ambiguous, best.alternatives), (mine.ambiguous, mine.alternatives))
            fast = index.identify(self.clips["fast"], speed_search=True)
            self.assertEqual(fast.path, str(self.paths[2]))
            self.assertAlmostEqual(fast.speed, 1.02, delta=0.006)

    def test_a_borderline_answer_is_checked_as_the_tool_checks_it(self):
        clip = Path(self.dir.name) / "plain.wav"
        tools, = tool_json_lines("identify", "--db", self.location, clip)
        threshold = tools["best_score"] + 1  # the clip's best score falls in the band that is checked
        with sonmark.Index(self.location) as index:
            for flags, verify, verified in [([], True, "confirmed"), (["--no-verify"], False, None)]:
                with self.subTest(flags=flags):
                    tools, = tool_json_lines("identify", "--db", self.location, "--threshold", threshold, *flags, clip)
                    self.assertEqual(tools.get("verified"), verified)
                    for given in (clip, self.clips["plain"]):
                        mine = index.candidates(given, top=1, threshold=threshold, verify=verify)
                        self.assertEqual(mine.verified, verified)
                        self.assertEqual([(m.track, m.offset_seconds, m.score, m.confidence) for m in mine],
                                         [(m["track"], m["offset"], m["score"], m["confidence"])
                                          for m in tools["candidates"]])
                        best = index.identify(given, threshold=threshold, verify=verify)
                        self.assertEqual(best.verified if best else None, verified)

    def test_monitor_reports_the_tools_events(self):
        tools = tool_json_lines("monitor", "--db", self.location, self.stream)
        self.assertEqual([(e["event"], e["path"]) for e in tools],
                         [("start", str(self.paths[0])), ("end", str(self.paths[0])),
                          ("start", str(self.paths[2])), ("end", str(self.paths[2]))])

        def as_json(events):
            return [{k: v for k, v in dataclasses.asdict(e).items() if v is not None} for e in events]
        with sonmark.Index(self.location) as index:
            with index.monitor(self.stream) as read:
                self.assertEqual(as_json(read), tools)
            # Fed by hand in blocks of any size: the same events.
            samples = np.frombuffer(self.stream.read_bytes()[44:], dtype="<i2").astype(np.int16)
            fed = index.monitor()
            events, at = [], 0
            for size in [1, 700, 5000, 2048, 99999] * 40:
                events += fed.feed(samples[at:at + size])
                at += size
            self.assertGreaterEqual(at, len(samples))
            events += fed.finish()
            self.assertEqual(as_json(events), tools)
        self.assertEqual(tool_json_lines("monitor", "--db", self.location, "--window", 4, "--step", 0.5,
                                         self.stream),
                         as_json(sonmark.Index(self.location).monitor(self.stream, window=4, step=0.5)))


class SqliteSameAsTheTool(SameAsTheTool, unittest.TestCase):
    made = 0

    @classmethod
    def new_location(cls):
        cls.made += 1
        return Path(cls.dir.name) / f"index{cls.made}.db"


class PostgresSameAsTheTool(SameAsTheTool, unittest.TestCase):
    @classmethod
    def new_location(cls):
        return fresh_database(cls.addClassCleanup)


if __name__ == "__main__":
    unittest.main()
