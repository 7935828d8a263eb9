import struct
import tempfile
import threading
import unittest
from pathlib import Path

import numpy as np

import sonmark
from signals import melody, write_raw, write_wav
from tool import run_tool, tool_csv_records


def rows(records):
    return list(zip(records["frame"].tolist(), records["hash"].tolist()))


class SameRecordsAsTheToolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.root = Path(cls.dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_decoded_files(self):
        # (file rate, channels, analysis rate): as is, down-mixed and resampled, another analysis rate
        for file_rate, channels, rate in [(8000, 1, 8000), (44100, 2, 8000), (22050, 1, 16000)]:
            with self.subTest(file_rate=file_rate, channels=channels, rate=rate):
                path = self.root / f"m{file_rate}_{channels}.wav"
                write_wav(path, melody(12, file_rate + channels, file_rate, channels), file_rate)
                mine = sonmark.fingerprint_file(path, rate=rate)
                tools = tool_csv_records("--rate", rate, path)
                self.assertGreater(len(tools), 500)
                self.assertEqual(rows(mine), tools)
                self.assertEqual(mine.dtype.names, ("frame", "hash"))

    def test_raw_samples_through_the_fingerprinter(self):
        # The tool feeds blocks of 4096 samples; a Fingerprinter fed the same
        # blocks gives the same 6-byte records, byte for byte.
        samples = melody(15, 7)
        path = self.root / "m.s16"
        write_raw(path, samples)
        tool_bytes = run_tool("fingerprint", "--raw", "--format", "binary", path)
        fp = sonmark.Fingerprinter()
        blocks = [fp.compute(samples[a:a + 4096]) for a in range(0, len(samples), 4096)]
        mine = b"".join(struct.pack("<IH", int(r["hash"]), int(r["frame"])) for b in blocks for r in b)
        self.assertGreater(len(tool_bytes), 6 * 500)
        self.assertEqual(mine, tool_bytes)
        self.assertEqual(rows(sonmark.fingerprint_file(path, raw=True)), tool_csv_records("--raw", path))

    def test_threads_give_the_serial_results(self):
        paths = []
        for seed in range(6):
            paths.append(self.root / f"t{seed}.wav")
            write_wav(paths[-1], melody(8, 100 + seed, 44100), 44100)
        serial = [sonmark.fingerprint_file(p) for p in paths]
        results = [None] * len(paths)

        def work(i):
            results[i] = sonmark.fingerprint_file(paths[i])

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(paths))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i, expected in enumerate(serial):
            self.assertTrue(np.array_equal(results[i], expected), paths[i])


class FileErrorsTest(unittest.TestCase):
    def test_unreadable_files_raise_audio_error_naming_the_file(self):
        with tempfile.TemporaryDirectory() as d:
            text = Path(d) / "notes.txt"
            text.write_text("not audio at all\n" * 100)
            empty = Path(d) / "empty.wav"
            empty.write_bytes(b"")
            for path in [Path(d) / "missing.wav", text, empty, Path(d)]:
                with self.subTest(path=path.name):
                    with self.assertRaises(sonmark.AudioError) as caught:
                        sonmark.fingerprint_file(path)
                    self.assertIsInstance(caught.exception, OSError)
                    self.assertIn(str(path), str(caught.exception))

    def test_bad_arguments(self):
        with self.assertRaisesRegex(ValueError, "rate must be"):
            sonmark.fingerprint_file("any.wav", rate=10)
        with self.assertRaises(TypeError):
            sonmark.fingerprint_file(42)


if __name__ == "__main__":
    unittest.main()
