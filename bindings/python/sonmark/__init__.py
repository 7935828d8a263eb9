"""Landmark audio fingerprints: the sonmark library from Python.

    import numpy as np, sonmark
    fp = sonmark.Fingerprinter()
    records = fp.compute(np.asarray(samples, dtype=np.int16))
    records["frame"], records["hash"]

    records = sonmark.fingerprint_file("song.flac")      # as `sonmark fingerprint`

    with sonmark.Index("refs.db") as index:              # any --db of the tool
        match = index.identify("clip.mp3")               # a Match, or None
        index.add(["a.flac", "b.mp3"])                   # as `sonmark index add`
        for event in index.monitor("radio.ts"):          # as `sonmark monitor`
            print(event.event, event.path, event.stream_start)
"""

from ._sonmark import DEFAULT_RATE, AudioError, Fingerprinter, StoreError, fingerprint_file, version
from .index import Added, Candidates, Index, Match, Track
from .monitor import Monitor, MonitorEvent

__all__ = [
    "Added",
    "DEFAULT_RATE",
    "AudioError",
    "Candidates",
    "Fingerprinter",
    "Index",
    "Match",
    "Monitor",
    "MonitorEvent",
    "StoreError",
    "Track",
    "fingerprint_file",
    "version",
]
