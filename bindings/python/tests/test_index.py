import json
import os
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
            watching = index.monitor(self.clip_path)
        self.assertTrue(index.closed)
        index.close()  # closing twice is harmless
        for use in [lambda: index.identify(self.clip), lambda: index.identify(self.clip_path),
                    lambda: index.candidates(self.clip), index.tracks, lambda: index.add(self.clip_path),
                    lambda: index.remove(1), lambda: index.monitor(self.clip_path), lambda: next(watching)]:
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


class IndexChangesTest(unittest.TestCase):
    """add and remove on a new index."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.root = Path(self.dir.name)
        self.paths = [self.root / f"t{i}.wav" for i in range(4)]
        for i, path in enumerate(self.paths):
            write_wav(path, melody(6, 10 + i))
        self.index = sonmark.Index(self.root / "new.db", create=True)
        self.addCleanup(self.index.close)

    def test_parallel_add_stores_what_one_worker_stores(self):
        serial = sonmark.Index(self.root / "serial.db", create=True)
        serial.add(self.paths, jobs=1)
        done = []
        added = self.index.add(self.paths, progress=lambda d, total, a: done.append((d, total, a.status)), jobs=3)
        self.assertEqual([a.path for a in added], [str(p) for p in self.paths])
        self.assertEqual(done, [(i, 4, "added") for i in range(1, 5)])

        def contents(index):
            return sorted((t.path, t.duration_seconds, t.records) for t in index.tracks())
        self.assertEqual(contents(self.index), contents(serial))

    def test_remove_by_id_track_match_or_path(self):
        self.index.add(self.paths)
        by_path = {t.path: t for t in self.index.tracks()}
        match = self.index.identify(self.paths[2])
        cases = [
            (by_path[str(self.paths[0])].id, by_path[str(self.paths[0])].id),
            (by_path[str(self.paths[1])], by_path[str(self.paths[1])].id),
            (match, match.track),
            (os.fsencode(self.paths[3]), by_path[str(self.paths[3])].id),
        ]
        for track, removed in cases:
            with self.subTest(track=track):
                self.assertEqual(self.index.remove(track), removed)
                self.assertNotIn(removed, [t.id for t in self.index.tracks()])
        self.assertEqual(self.index.tracks(), [])
        self.assertIsNone(self.index.identify(self.paths[2]))

    def test_answers_follow_the_changes_made_through_the_index(self):
        # The threshold follows the index's size, which the index keeps
        # between queries: each add and remove must be seen at once.
        clip = self.root / "clip.wav"
        write_wav(clip, melody(6, 10)[RATE:5 * RATE])

        def tools_answer():
            answer = json.loads(run_tool("identify", "--format", "json", "--db", self.root / "new.db", clip))
            return answer["threshold"], [(c["track"], c["score"], c["confidence"]) for c in answer["candidates"]]

        def mine():
            found = self.index.candidates(clip, top=1)
            return found.threshold, [(m.track, m.score, m.confidence) for m in found]
        thresholds = []
        for change in [lambda: self.index.add(self.paths[:2]), lambda: self.index.add(self.paths[2:]),
                       lambda: self.index.remove(self.paths[3])]:
            change()
            self.assertEqual(mine(), tools_answer())
            thresholds.append(mine()[0])
        self.assertEqual(len(set(thresholds)), 3, thresholds)  # each change moved it

    def test_removals_that_cannot_be_done(self):
        self.index.add(self.paths[0])
        write_wav(self.paths[0], melody(6, 77))  # new audio under the same name: a second track
        self.index.add(self.paths[0])
        ids = [t.id for t in self.index.tracks()]
        cases = [
            (self.paths[0], ValueError, f"names 2 tracks \\(ids {ids[0]}, {ids[1]}\\)"),
            (999, KeyError, "no track 999"),
            (self.paths[1], KeyError, "no track .*t1.wav"),
            (3.5, TypeError, "str, bytes or os.PathLike"),
        ]
        for track, error, message in cases:
            with self.subTest(track=track):
                with self.assertRaisesRegex(error, message):
                    self.index.remove(track)
        self.assertEqual([t.id for t in self.index.tracks()], ids)

    def test_a_failing_progress_stops_the_run_and_keeps_what_is_stored(self):
        def progress(done, total, added):
            if done == 2:
                raise RuntimeError("stop here")
        with self.assertRaisesRegex(RuntimeError, "stop here"):
            self.index.add(self.paths, progress=progress, jobs=1)
        self.assertEqual([t.path for t in self.index.tracks()], [str(p) for p in self.paths[:2]])
        with self.assertRaisesRegex(ValueError, "jobs"):
            self.index.add(self.paths, jobs=0)
        self.index.close()
        with self.assertRaisesRegex(ValueError, "closed"):
            self.index.add(self.paths)

    def test_a_new_index_takes_the_rate_asked_for(self):
        made = sonmark.Index(self.root / "sixteen.db", rate=16000, create=True)
        made.add(self.paths[0])
        self.assertEqual((made.rate, len(made.tracks())), (16000, 1))
        with self.assertRaisesRegex(sonmark.StoreError, "built at 16000 samples per second, not 8000"):
            sonmark.Index(self.root / "sixteen.db", rate=8000, create=True)
        self.assertEqual(sonmark.Index(self.root / "sixteen.db").rate, 16000)


if __name__ == "__main__":
    unittest.main()
