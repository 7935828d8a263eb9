"""Generated test audio: the library's reference stream, note sequences that
never repeat (so a clip has one true offset), and WAV/raw files of them."""

import wave

import numpy as np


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


def music_like(count, seed, rate=8000):
    rng = np.random.default_rng(seed)
    t = np.arange(count) / rate
    tones = sum(3000 * np.sin(2 * np.pi * f * t) for f in rng.uniform(200, 3000, 4))
    envelope = 0.4 + 0.6 * np.exp(-6 * np.mod(t, 0.5))
    noise = rng.normal(0, 300, count)
    return np.clip(envelope * tones + noise, -32768, 32767).astype(np.int16)


def melody(seconds, seed, rate=8000, channels=1):
    """Notes of random length, pitch and loudness over a little noise."""
    rng = np.random.default_rng(seed)
    count = int(seconds * rate)
    out = np.zeros((count, channels))
    start = 0
    while start < count:
        length = min(int(rng.uniform(0.08, 0.35) * rate), count - start)
        t = np.arange(length) / rate
        note = sum(rng.uniform(1500, 5000) * np.sin(2 * np.pi * f * t) for f in rng.uniform(150, 3500, 3))
        note *= np.exp(-rng.uniform(2, 12) * t)
        for c in range(channels):
            out[start:start + length, c] += note * rng.uniform(0.6, 1.0)
        start += length
    out += rng.normal(0, 150, out.shape)
    samples = np.clip(np.round(out), -32768, 32767).astype(np.int16)
    return samples[:, 0].copy() if channels == 1 else samples


def write_wav(path, samples, rate=8000):
    channels = 1 if samples.ndim == 1 else samples.shape[1]
    with open(path, "wb") as f, wave.open(f, "wb") as w:  # any path: str, bytes, PathLike
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.astype("<i2").tobytes())


def write_raw(path, samples):
    path.write_bytes(samples.astype("<i2").tobytes())
