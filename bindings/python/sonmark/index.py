"""An index the command-line tool uses: identify clips, add and remove tracks,
watch a stream."""

import dataclasses
import os
from dataclasses import dataclass
from typing import Optional, Tuple

import numpy as np

from ._sonmark import IndexStore
from .monitor import Monitor


@dataclass(frozen=True)
class Match:
    """An indexed track that a clip comes from, at one offset."""

    track: int  # the track's id in the index
    path: str  # as the index stores it (see Track.path)
    title: str  # empty when the file had no tag
    artist: str
    offset_seconds: float  # where the clip starts inside the track
    score: int  # clip records aligned with the track at that offset
    confidence: float  # 0..1; 0.5 at the threshold, lower when another offset scores close
    speed: float = 1.0  # with speed_search: the speed the clip plays at, 1.02 is 2% fast
    threshold: int = 0  # the least score of a match that applied to the clip
    # On the clip's best match (identify's answer, candidates()[0]): other
    # offsets, of this or another track, that score close to it (a repeated
    # passage, another version), best first; empty on the other matches.
    alternatives: Tuple["Match", ...] = ()
    # On a best match that scored just below the threshold: "confirmed", the
    # check against the indexed track's audio found the clip's recording
    # there (Candidates.verified); None on the others.
    verified: Optional[str] = None

    @property
    def ambiguous(self):
        """Another offset scores close to this best match: see alternatives."""
        return bool(self.alternatives)


class Candidates(list):
    """The matches of one clip, best first (a list of Match, [] for no match),
    and what `sonmark identify --format json` says of the clip besides."""

    def __init__(self, answer):
        threshold = answer["threshold"]
        alternatives = tuple(Match(**row, threshold=threshold) for row in answer["alternatives"])
        matches = [Match(**row, threshold=threshold) for row in answer["matches"]]
        if matches:
            matches[0] = dataclasses.replace(matches[0], alternatives=alternatives, verified=answer["verified"])
        super().__init__(matches)
        self.alternatives = alternatives  # offsets close to the best match; () without a match
        self.threshold = threshold  # the least score that applied: chosen for the clip unless given
        self.best_score = answer["best_score"]  # the best offset's score, even below the threshold
        self.query_records = answer["query_records"]  # records the clip gave
        # The clip gave fewer records than a match needs: too short or too
        # quiet to identify, rather than unknown to the index.
        self.too_few_records = answer["too_few_records"]
        self.votes = answer["votes"]  # (clip record, stored record) pairs counted
        # A best score just below the threshold checked against the indexed
        # track's audio, as identify's JSON "verified": "confirmed" (then it
        # is the match), "refuted", "unavailable" (its file could not be
        # read); None when there was no check.
        self.verified = answer["verified"]

    @property
    def ambiguous(self):
        """Another offset scores close to the best match: see alternatives."""
        return bool(self.alternatives)

    def __repr__(self):
        return (f"Candidates({list.__repr__(self)}, threshold={self.threshold}, best_score={self.best_score}, "
                f"too_few_records={self.too_few_records}, alternatives={len(self.alternatives)}, verified={self.verified})")


@dataclass(frozen=True)
class Track:
    """A track of the index.

    path is the absolute path the track was added from. The index keeps it
    as bytes; it comes back as os.fsdecode makes it, so a name that is not
    UTF-8 holds surrogate escapes and os.fsencode(path) gives the bytes back
    (open(path) opens the file). Tags that are not UTF-8 show U+FFFD.
    """

    id: int
    path: str
    title: str
    artist: str
    duration_seconds: float
    records: int


@dataclass(frozen=True)
class Added:
    """What add() did with one file."""

    path: str  # the file as given (os.fsdecode'd)
    status: str  # "added", "skipped" (its audio is already indexed) or "failed"
    track: Optional[int]  # the id it is stored under; None when it failed
    error: Optional[str]  # why it failed: the file and the reason


def _is_path(value):
    return isinstance(value, (str, bytes, os.PathLike))


def _track_id(track):
    if isinstance(track, Track):
        return track.id
    if isinstance(track, Match):
        return track.track
    return track


class Index:
    """An index made by `sonmark index add`; close it, or use `with`.

    location: whatever the tool's --db takes: a SQLite file (str, bytes or
    os.PathLike), a PostgreSQL server as "postgresql://..." or
    "postgres://...", or "env:NAME" for a connection string held in the
    environment variable NAME (so no password sits in the code). Messages
    and `name` show a server without its password.

    rate: when given, an index built at another analysis rate is refused
    (StoreError) instead of being used at its own rate. create=True makes a
    new index (at `rate`, by default DEFAULT_RATE) when there is none, as
    `sonmark index add` does.

    Clips given as files are decoded at the index's rate; sample arrays must
    already be at that rate (see `rate`). One Index may be shared by
    threads: decoding and fingerprinting run in parallel, the store's work
    one call at a time.
    """

    def __init__(self, location, rate=None, create=False):
        self._store = IndexStore(location, 0 if rate is None else rate, create)

    @property
    def name(self):
        """The location as messages show it: a server without its password."""
        return self._store.name

    @property
    def path(self):
        return self._store.name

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

    def identify(self, clip, threshold=None, raw=False, speed_search=False, speed_range=3.0, speed_step=0.5,
                 clip_seconds=120.0, verify=True):
        """The best match of clip (a file path or an int16 array), or None.

        As `sonmark identify`; the options are candidates'. The Match's
        alternatives list other offsets that score close to it; to tell a
        clip too short to identify from one the index does not hold, ask
        candidates(clip, top=1).too_few_records."""
        found = self.candidates(clip, 1, threshold, raw, speed_search, speed_range, speed_step, clip_seconds, verify)
        return found[0] if found else None

    def candidates(self, clip, top=5, threshold=None, raw=False, speed_search=False, speed_range=3.0,
                   speed_step=0.5, clip_seconds=120.0, verify=True):
        """Up to `top` matches, best first: Candidates, a list of Match ([]
        for no match) with the clip's alternatives, threshold, best_score,
        query_records, too_few_records and votes, as `sonmark identify
        --top N --format json` gives them. The matches are distinct offsets,
        so a passage that repeats may name one track twice.

        threshold: the least score of a match; by default the tool's, chosen
        for each clip from the votes it draws and the index's size (36 for a
        10 s clip at 8000 Hz, in proportion at other rates). raw: the file
        holds signed 16-bit little-endian mono samples at the index's rate.
        speed_search: also find clips played a little faster or slower, as
        `identify --speed-search`: speed factors within speed_range percent
        are tried in steps of speed_step percent and the best is reported
        (Match.speed). clip_seconds: of a file, only this much of its start
        is read, as the tool's --clip-seconds (an endless input stays
        bounded); an array is used whole. verify: a best score just below
        the threshold is checked against the indexed track's audio and, when
        confirmed, is the match (verified); False as `identify --no-verify`.
        """
        if threshold is not None and threshold < 1:
            raise ValueError(f"threshold must be 1 or more, got {threshold}")
        limit = 0 if threshold is None else threshold
        speed = (speed_search, speed_range, speed_step)
        if _is_path(clip):
            answer = self._store.match_file(clip, top, limit, raw, *speed, clip_seconds, verify)
        elif isinstance(clip, np.ndarray):
            if raw:
                raise ValueError("raw applies to files; a sample array is taken as it is")
            answer = self._store.match_samples(clip, top, limit, *speed, verify)
        else:
            raise TypeError(f"clip must be a file path or a numpy array of int16 samples, got {type(clip).__name__}")
        return Candidates(answer)

    def tracks(self):
        """Every track of the index, by id."""
        return [Track(**row) for row in self._store.tracks()]

    def add(self, paths, progress=None, jobs=None):
        """Fingerprints audio files and stores each as a track, as `sonmark index add`.

        paths: one path or an iterable of them. Returns an Added per file, in
        the order given. A file that cannot be read is "failed" (its error
        says why) and the others go on; a track whose decoded audio is
        already indexed is "skipped". Each track is stored in a transaction
        of its own, under the absolute path, on `jobs` threads (default: one
        per core) with the GIL released.

        progress(done, total, added): called after each file, in the order
        they finish, with the Added of the file. An exception it raises stops
        the run and propagates; so does a StoreError (disk full, lost
        server). Tracks stored before that stay in the index.
        """
        paths = [paths] if _is_path(paths) else list(paths)
        if jobs is not None and jobs < 1:
            raise ValueError(f"jobs must be 1 or more, got {jobs}")
        report = None if progress is None else (lambda done, total, row: progress(done, total, Added(**row)))
        return [Added(**row) for row in self._store.add(paths, report, 0 if jobs is None else jobs)]

    def remove(self, track):
        """Removes a track and all its records; returns its id.

        track: an id, a Track or Match, or the path it was added from (as
        given to add, or as stored). KeyError when there is no such track;
        ValueError, listing the ids, when a path names several tracks.
        """
        return self._store.remove(_track_id(track))

    def monitor(self, stream=None, window=10.0, step=0.5, threshold=None, raw=False):
        """Watches a long stream for indexed tracks, as `sonmark monitor`.

        stream: a file path ("-" is standard input), or None to feed int16
        sample blocks yourself with Monitor.feed. Returns a Monitor:
        iterating it reads the stream and yields a MonitorEvent whenever a
        track starts or ends, the events `sonmark monitor --format json`
        prints. window and step in seconds; threshold the least window score
        (default as identify). Memory stays bounded for a stream of any length.
        """
        if threshold is not None and threshold < 1:
            raise ValueError(f"threshold must be 1 or more, got {threshold}")
        watch = self._store.watch(stream, raw, window, step, 0 if threshold is None else threshold)
        return Monitor(watch, reads=stream is not None)

    def __repr__(self):
        state = "closed" if self.closed else f"{self.rate} Hz"
        return f"<sonmark.Index {self.name!r} {state}>"


__all__ = ["Added", "Candidates", "Index", "Match", "Track"]
