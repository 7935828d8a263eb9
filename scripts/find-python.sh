#!/usr/bin/env bash
# Prints the first python3 on PATH that has NumPy and its C headers (what the
# Python module is built for), the way CMake chooses one; falls back to the
# first python3 when none has them, so that CMake names what it lacks.
probe="$(dirname "$0")/../cmake/python_probe.py"
for p in $(which -a python3 2>/dev/null); do
  if [[ -z "$("$p" "$probe" 2>/dev/null | sed -n 2p)" ]] && "$p" "$probe" >/dev/null 2>&1; then
    echo "$p"
    exit 0
  fi
done
command -v python3
