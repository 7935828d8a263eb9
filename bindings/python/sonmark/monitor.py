"""Watching a long stream for indexed tracks."""

from dataclasses import dataclass
from typing import Optional


@dataclass(frozen=True)
class MonitorEvent:
    """A track starting or ending in the stream; positions in seconds.

    The fields of `sonmark monitor --format json`: a "start" event is
    reported once the track is recognised (reported_at: the stream time
    then); an "end" event when the stream moves on, with the segment's
    bounds and its best window score.
    """

    event: str  # "start" or "end"
    track: int
    path: str  # as Track.path
    title: str
    artist: str
    stream_start: float  # where the track started in the stream
    track_start: float  # the track position at stream_start
    score: int
    reported_at: float
    stream_end: Optional[float] = None  # "end" events only
    track_end: Optional[float] = None


class Monitor:
    """The events of one stream, from Index.monitor; close it, or use `with`.

    Reading a stream: iterate, `for event in monitor: ...`; the iteration
    ends with the stream (after its last "end" event). Fed by hand: events =
    monitor.feed(samples) for each int16 block, then monitor.finish() for the
    events of the end. Either way, a decoding fault raises AudioError. Use a
    Monitor from one thread at a time; the Index must stay open.
    """

    def __init__(self, watch, reads):
        self._watch = watch
        self._reads = reads
        self._pending = []
        self._ended = False

    def __iter__(self):
        return self

    def __next__(self):
        if not self._reads:
            raise TypeError("this monitor is fed samples: use feed() and finish()")
        while not self._pending:
            if self._ended:
                raise StopIteration
            rows = self._watch.read()
            if rows is None:
                self._ended = True
            else:
                self._pending = [MonitorEvent(**row) for row in reversed(rows)]
        return self._pending.pop()

    def feed(self, samples):
        """The events decided by the next int16 samples of the stream."""
        return [MonitorEvent(**row) for row in self._watch.feed(samples)]

    def finish(self):
        """The stream ended: the events of its end (an open segment closes)."""
        return [MonitorEvent(**row) for row in self._watch.finish()]

    def close(self):
        """Stops reading the stream (closes the file); harmless when done."""
        self._ended = True
        self._pending = []
        self._watch.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()
