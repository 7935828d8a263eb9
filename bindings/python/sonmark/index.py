"""Identification against an index made by `sonmark index add`."""

import os
from dataclasses import dataclass

import numpy as np

from ._sonmark import IndexStore


@dataclass(frozen=True)
class Match:
    """An indexed track that a clip comes from."""

    track: int  # the track's id in the index
    path: str  # as given to `sonmark index add`
    title: str  # empty when the file had no tag
    artist: str
    offset_seconds: float  # where the clip starts inside the track
    score: int  # clip records aligned with the track at that offset
    confidence: float  # 0..1; 0.5 at the score threshold


@dataclass(frozen=True)
class Track:
    """A track of the index."""

    id: int
    path: str
    title: str
    artist: str
    duration_seconds: float
    records: int


def _is_path(clip):
    return isinstance(clip, (str, bytes, os.PathLike))


class Index:
    """An index file opened for identification; close it, or use `with`.

    rate: when given, an index built at another analysis rate is refused
    (StoreError) instead of being used at its own rate. Clips given as files
    are decoded at the index's rate; clips given as int16 sample arrays must
    already be at that rate (see `rate`). One Index may be shared by threads:
    decoding and fingerprinting run in parallel, the lookups one at a time.
    """

    def __init__(self, path, rate=None):
        self._store = IndexStore(path, 0 if rate is None else rate)

    @property
    def path(self):
        return self._store.path

    @property
    def rate(self):
        """Samples per second the index's fingerprints were made at."""
        return self._store.rate

    @property
    def closed(self):
        return self._store.closed

    def close(self):
        self._store.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def identify(self, clip, threshold=None):
        """The best match of clip (a file path or an int16 array), or None."""
        found = self.candidates(clip, top=1, threshold=threshold)
        return found[0] if found else None

    def candidates(self, clip, top=5, threshold=None):
        """Up to `top` matches, best first, one per track; [] for no match.

        threshold: the least score of a match; by default the tool's
        (30 at 8000 Hz, in proportion at other rates).
        """
        if threshold is not None and threshold < 1:
            raise ValueError(f"threshold must be 1 or more, got {threshold}")
        limit = 0 if threshold is None else threshold
        if _is_path(clip):
            rows = self._store.match_file(clip, top, limit)
        elif isinstance(clip, np.ndarray):
            rows = self._store.match_samples(clip, top, limit)
        else:
            raise TypeError(f"clip must be a file path or a numpy array of int16 samples, got {type(clip).__name__}")
        return [Match(**row) for row in rows]

    def tracks(self):
        """Every track of the index, by id."""
        return [Track(**row) for row in self._store.tracks()]

    def __repr__(self):
        state = "closed" if self.closed else f"{self.rate} Hz"
        return f"<sonmark.Index {self.path!r} {state}>"
