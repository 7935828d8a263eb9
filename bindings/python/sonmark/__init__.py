"""Landmark audio fingerprints: the sonmark library from Python.

    import numpy as np, sonmark
    fp = sonmark.Fingerprinter()
    records = fp.compute(np.asarray(samples, dtype=np.int16))
    records["frame"], records["hash"]

    records = sonmark.fingerprint_file("song.flac")      # as `sonmark fingerprint`

    with sonmark.Index("refs.db") as index:              # made by `sonmark index add`
        match = index.identify("clip.mp3")               # a Match, or None
"""

from ._sonmark import DEFAULT_RATE, AudioError, Fingerprinter, StoreError, fingerprint_file, version
from .index import Index, Match, Track

__all__ = [
    "DEFAULT_RATE",
    "AudioError",
    "Fingerprinter",
    "Index",
    "Match",
    "StoreError",
    "Track",
    "fingerprint_file",
    "version",
]
