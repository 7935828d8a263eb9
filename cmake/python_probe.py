# Prints what this interpreter offers the Python module, one item a line:
# its version, what it lacks (comma-separated, empty when nothing), and the
# CMake directory of a pybind11 installed into it (empty when none).
import os
import sys
import sysconfig

missing = []
try:
    import numpy
    numpy.get_include()
except Exception:
    missing.append("numpy")
include = sysconfig.get_paths().get("include") or ""
if not os.path.isfile(os.path.join(include, "Python.h")):
    missing.append("its C headers (Python.h)")
try:
    import pybind11
    pybind11_dir = pybind11.get_cmake_dir()
except Exception:
    pybind11_dir = ""
print("%d.%d.%d" % sys.version_info[:3])
print(",".join(missing))
print(pybind11_dir)
