"""Throughput of Fingerprinter.compute in parallel threads against one thread.

    PYTHONPATH=build/bindings/python python3 bindings/python/bench/threads.py [THREADS] [SECONDS]

Each thread fingerprints its own stream of SECONDS of 8000 Hz noise-like
audio; the same streams are first done one after another. Prints both wall
times and their ratio, which approaches THREADS when the GIL is released and
the cores are free (the machine may be shared: compare runs side by side).
"""

import os
import sys
import threading
import time

import numpy as np

import sonmark


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else min(4, os.cpu_count() or 1)
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 120
    rng = np.random.default_rng(1)
    streams = [rng.integers(-8000, 8000, int(seconds * 8000), dtype=np.int16) for _ in range(threads)]

    start = time.perf_counter()
    serial = [sonmark.Fingerprinter().compute(s) for s in streams]
    serial_time = time.perf_counter() - start

    results = [None] * threads

    def work(i):
        results[i] = sonmark.Fingerprinter().compute(streams[i])

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    parallel_time = time.perf_counter() - start

    assert all(np.array_equal(a, b) for a, b in zip(results, serial))
    print(f"{threads} streams of {seconds:g} s: serial {serial_time:.3f} s, "
          f"{threads} threads {parallel_time:.3f} s, speed-up {serial_time / parallel_time:.2f}x")


if __name__ == "__main__":
    main()
