#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz target (layout in fuzz_plan.h)."""
import os
import random
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")

FULL, EXACT, EXACT6N, ZERO, NEG = 0x00, 0xA0, 0xB0, 0xC0, 0xD0


def feed16(count, cap=FULL, cap_arg=None):
    out = bytes([0x01 | cap]) + struct.pack("<H", count)
    return out + (bytes([cap_arg]) if cap_arg is not None else b"")


def tiny(count, cap=FULL, cap_arg=None):
    out = bytes([0x00 | cap, count])
    return out + (bytes([cap_arg]) if cap_arg is not None else b"")


def edge(index):
    return bytes([0x02, index])


INIT = bytes([0x05])
REST = bytes([0x0B])


def seed(recipe, length, steps, material=b""):
    assert len(steps) < 256
    return bytes([recipe]) + struct.pack("<H", length) + bytes([len(steps)]) + b"".join(steps) + material


def main():
    rnd = random.Random(7)
    material = bytes(rnd.randrange(256) for _ in range(600))
    seeds = {
        "noise-four-blocks": seed(1 | (12 << 3), 24000, [feed16(3000), feed16(7000), feed16(5000), feed16(9000)]),
        "tones-short-first-block": seed(2 | (2 << 3), 24000,
                                        [tiny(100), edge(4), edge(8), feed16(9000, EXACT, 7),
                                         feed16(4000), INIT, feed16(11000), REST], bytes([40, 90, 17, 200, 77, 30])),
        "raw-small-blocks": seed(0, 20000, [tiny(1)] * 60 + [feed16(700)] * 20, material),
        "square-one-block": seed(3, 20000, [], bytes([64])),
        "alternating": seed(4, 21000, [edge(3), REST]),
        "dc-offset": seed(5 | (28 << 3), 22000, [feed16(512 * 9)] * 5, material[:64]),
        "near-silence": seed(6 | (1 << 3), 20000, [feed16(5000)] * 4, material),
        "clipped": seed(7 | (9 << 3), 24000, [feed16(2049), feed16(511), REST], material[:200]),
        "bad-calls": seed(1 | (10 << 3), 20000,
                          [tiny(10, ZERO), tiny(10, NEG, 0), bytes([0x06, 5]), bytes([0x07, 0]), bytes([0x07, 255]),
                           bytes([0x08, 9]), bytes([0x09, 9]), bytes([0x0A, 9]), tiny(200), bytes([0x06, 5]),
                           feed16(17000, EXACT, 5), feed16(2000, EXACT6N, 3), REST]),
        "empty": b"",
    }
    os.makedirs(HERE, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
