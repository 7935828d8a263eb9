import threading
import unittest

import numpy as np

import sonmark


def lcg_stream(count):
    """The library's reference stream."""
    out = np.empty(count, dtype=np.int16)
    x = 12345
    for k in range(count):
        x = (1103515245 * x + 12345) % (1 << 31)
        v = (x // 65536) % 1024 - 512 + ((37 * k) % 200) * 40 - 4000 + ((11 * k) % 300) * 20 - 3000
        if k % 3001 < 40:
            v += 9000
        out[k] = max(-32768, min(32767, v))
    return out


def music_like(count, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(count) / 8000.0
    tones = sum(3000 * np.sin(2 * np.pi * f * t) for f in rng.uniform(200, 3000, 4))
    envelope = 0.4 + 0.6 * np.exp(-6 * np.mod(t, 0.5))
    noise = rng.normal(0, 300, count)
    return np.clip(envelope * tones + noise, -32768, 32767).astype(np.int16)


class FingerprinterTest(unittest.TestCase):
    def test_reference_stream(self):
        records = sonmark.Fingerprinter().compute(lcg_stream(24000))
        self.assertEqual(len(records), 141)
        self.assertEqual(int(records["hash"].astype(np.int64).sum()), 299144885)
        self.assertEqual((int(records[0]["frame"]), int(records[0]["hash"])), (0, 306728))
        self.assertEqual(records.dtype.names, ("frame", "hash"))

    def test_blocks_of_any_length_give_the_same_records(self):
        samples = music_like(60000, 3)
        whole = sonmark.Fingerprinter().compute(samples)
        fp = sonmark.Fingerprinter()
        parts = [fp.compute(samples[a:b]) for a, b in [(0, 1), (1, 777), (777, 40000), (40000, 40000), (40000, 60000)]]
        cut = np.unique(np.concatenate(parts))
        self.assertGreater(len(whole), 100)
        self.assertTrue(np.array_equal(np.unique(whole), cut))

    def test_reset_starts_a_new_stream(self):
        samples = music_like(30000, 5)
        fp = sonmark.Fingerprinter()
        first = fp.compute(samples)
        fp.compute(music_like(12345, 6))
        fp.reset()
        self.assertTrue(np.array_equal(fp.compute(samples), first))

    def test_bad_input_is_refused_with_a_clear_error(self):
        fp = sonmark.Fingerprinter()
        with self.assertRaisesRegex(TypeError, "int16"):
            fp.compute(np.zeros(100, dtype=np.float32))
        with self.assertRaisesRegex(TypeError, "int16"):
            fp.compute([1, 2, 3])
        with self.assertRaisesRegex(ValueError, "contiguous"):
            fp.compute(np.zeros(200, dtype=np.int16)[::2])
        with self.assertRaisesRegex(ValueError, "one-dimensional"):
            fp.compute(np.zeros((2, 100), dtype=np.int16))
        # A refused call consumed nothing.
        samples = lcg_stream(24000)
        self.assertEqual(len(fp.compute(samples)), 141)

    def test_threads_give_the_serial_results(self):
        streams = [music_like(80000, seed) for seed in range(8)]
        serial = [sonmark.Fingerprinter().compute(s) for s in streams]
        results = [None] * len(streams)

        def work(i):
            fp = sonmark.Fingerprinter()
            results[i] = np.concatenate([fp.compute(streams[i][a:a + 4096]) for a in range(0, 80000, 4096)])

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(streams))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i in range(len(streams)):
            self.assertTrue(np.array_equal(np.unique(results[i]), np.unique(serial[i])), i)


if __name__ == "__main__":
    unittest.main()
