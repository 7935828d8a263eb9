#!/usr/bin/env bash
# Prints the first python3 on PATH that has NumPy (the one the module is built for).
for p in $(which -a python3 2>/dev/null); do
  if "$p" -c 'import numpy' 2>/dev/null; then echo "$p"; exit 0; fi
done
command -v python3
