"""Landmark audio fingerprints: the sonmark library from Python.

    import numpy as np, sonmark
    fp = sonmark.Fingerprinter()
    records = fp.compute(np.asarray(samples, dtype=np.int16))
    records["frame"], records["hash"]
"""

from ._sonmark import Fingerprinter, version

__all__ = ["Fingerprinter", "version"]
