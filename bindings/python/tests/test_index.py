import json
import tempfile
import threading
import unittest
from pathlib import Path

import numpy as np

import sonmark
from signals import melody, write_wav
from tool import run_tool

RATE = 8000


class IndexTest(unittest.TestCase):
    """Three generated tracks indexed by the command-line tool."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        root = Path(cls.dir.name)
        cls.tracks = [melody(20, seed) for seed in (1, 2, 3)]
        cls.paths = [root / f"track{i}.wav" for i in range(3)]
        for path, samples in zip(cls.paths, cls.tracks):
            write_wav(path, samples)
        cls.db = root / "refs.db"
        run_tool("index", "add", "--db", cls.db, *cls.paths)
        # A clip of the second track from 3.2 s, 6 s long, and one not indexed.
        cls.clip = cls.tracks[1][int(3.2 * RATE):int(9.2 * RATE)].copy()
        cls.clip_path = root / "clip.wav"
        write_wav(cls.clip_path, cls.clip)
        cls.stranger_path = root / "stranger.wav"
        write_wav(cls.stranger_path, melody(6, 99))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def assert_second_track_at_3_2(self, match):
        self.assertIsInstance(match, sonmark.Match)
        self.assertEqual(match.path, str(self.paths[1]))
        self.assertAlmostEqual(match.offset_seconds, 3.2, delta=0.07)  # about one hop
        self.assertGreater(match.score, 60)
        self.assertGreater(match.confidence, 0.9)

    def test_identify_samples_and_files(self):
        with sonmark.Index(self.db) as index:
            self.assertEqual(index.rate, RATE)
            self.assertEqual(sorted(t.path for t in index.tracks()), [str(p) for p in self.paths])
            self.assert_second_track_at_3_2(index.identify(self.clip))
            self.assert_second_track_at_3_2(index.identify(self.clip_path))
            self.assert_second_track_at_3_2(index.identify(str(self.clip_path), threshold=20))
            self.assertIsNone(index.identify(self.stranger_path))
            self.assertEqual(index.candidates(self.stranger_path), [])
            found = index.candidates(self.clip, top=3, threshold=1)
            self.assert_second_track_at_3_2(found[0])
            # Candidates are distinct offsets (a track may come back at another one).
            self.assertEqual(len({(m.track, round(m.offset_seconds, 1)) for m in found}), len(found))

    def test_same_answer_as_the_tool(self):
        answer = json.loads(run_tool("identify", "--format", "json", "--db", self.db, self.clip_path))
        tools = answer["candidates"][0]
        with sonmark.Index(self.db) as index:
            mine = index.identify(self.clip_path)
        self.assertEqual((mine.track, mine.path, mine.score), (tools["track"], tools["path"], tools["score"]))
        self.assertEqual((mine.offset_seconds, mine.confidence), (tools["offset"], tools["confidence"]))

    def test_threads_sharing_an_index_give_the_serial_results(self):
        clips = [self.tracks[i % 3][RATE * (1 + i):RATE * (6 + i)].copy() for i in range(9)]
        with sonmark.Index(self.db) as index:
            serial = [index.identify(c) for c in clips]
            results = [None] * len(clips)

            def work(i):
                results[i] = index.identify(clips[i])

            threads = [threading.Thread(target=work, args=(i,)) for i in range(len(clips))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        self.assertEqual(results, serial)
        self.assertEqual([m.path for m in serial], [str(self.paths[i % 3]) for i in range(9)])

    def test_a_closed_index_refuses_every_use(self):
        index = sonmark.Index(self.db)
        with index:
            pass
        self.assertTrue(index.closed)
        index.close()  # closing twice is harmless
        for use in [lambda: index.identify(self.clip), lambda: index.identify(self.clip_path),
                    lambda: index.candidates(self.clip), index.tracks]:
            with self.assertRaisesRegex(ValueError, "closed"):
                use()

    def test_indexes_that_cannot_be_used(self):
        with tempfile.TemporaryDirectory() as d:
            text = Path(d) / "notes.txt"
            text.write_text("not a database\n" * 100)
            cases = [
                (Path(d) / "missing.db", {}, "no index here"),
                (text, {}, "not a sonmark index"),
                (self.db, {"rate": 16000}, "built at 8000 samples per second, not 16000"),
            ]
            for path, options, message in cases:
                with self.subTest(path=path.name, **options):
                    with self.assertRaisesRegex(sonmark.StoreError, message) as caught:
                        sonmark.Index(path, **options)
                    self.assertIn(str(path), str(caught.exception))
        self.assertEqual(sonmark.Index(self.db, rate=RATE).rate, RATE)

    def test_bad_clips(self):
        with sonmark.Index(self.db) as index:
            cases = [
                (self.clip.astype(np.float32), TypeError, "int16"),
                (self.clip[::2], ValueError, "contiguous"),
                (np.stack([self.clip, self.clip]), ValueError, "one-dimensional"),
                (list(self.clip[:100]), TypeError, "file path or a numpy array"),
                (Path(self.dir.name) / "missing.wav", sonmark.AudioError, "missing.wav"),
            ]
            for clip, error, message in cases:
                with self.subTest(error=error.__name__, message=message):
                    with self.assertRaisesRegex(error, message):
                        index.identify(clip)
            with self.assertRaisesRegex(ValueError, "top"):
                index.candidates(self.clip, top=0)
            with self.assertRaisesRegex(ValueError, "threshold"):
                index.identify(self.clip, threshold=0)
            # Still usable after refusals.
            self.assert_second_track_at_3_2(index.identify(self.clip))


if __name__ == "__main__":
    unittest.main()
