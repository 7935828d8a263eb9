#!/usr/bin/env bash
# Configures the project with a python3 first on PATH that lacks NumPy (as a
# pyenv or virtual-environment interpreter often does): CMake must pass over
# it to one that has what the module needs, and when that interpreter is
# named with SONMARK_BUILD_PYTHON=ON, fail with a message naming it and what
# it lacks.
# Usage: interpreter_choice_test.sh CMAKE GENERATOR SOURCE_DIR GOOD_PYTHON
set -euo pipefail
cmake=$1 generator=$2 source_dir=$3 good_python=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Without its site directories the interpreter finds no NumPy but keeps its headers.
mkdir "$work/bin"
printf '#!/bin/sh\nexec %s -S "$@"\n' "$good_python" > "$work/bin/python3"
chmod +x "$work/bin/python3"
bare=$work/bin/python3
if "$bare" -c 'import numpy' 2>/dev/null; then
  echo "the stand-in interpreter still imports numpy" >&2
  exit 1
fi

configure() {
  local dir=$1; shift
  PATH="$work/bin:$PATH" "$cmake" -S "$source_dir" -B "$work/$dir" -G "$generator" \
    -DSONMARK_BUILD_TESTS=OFF -DSONMARK_BUILD_BENCH=OFF "$@" > "$work/$dir.log" 2>&1
}
fail() { echo "FAILED: $1" >&2; cat "$work/$2.log" >&2; exit 1; }
# CMake wraps long messages: compare with the lines joined.
joined() { tr -s ' \n' ' ' < "$work/$1.log"; }

echo "== a numpy-less python3 first on PATH: passed over"
configure first_on_path || fail "configuring" first_on_path
joined first_on_path | grep -q "passed over $bare ([0-9.]*): lacks numpy" ||
  fail "no line says the numpy-less interpreter was passed over" first_on_path
grep -q 'sonmark_python' "$work/first_on_path/build.ninja" 2>/dev/null ||
  grep -rq 'sonmark_python' "$work/first_on_path/bindings" || fail "the module is not built" first_on_path
chosen=$(sed -n 's/^-- Python module: \([^ ]*\) .*/\1/p' "$work/first_on_path.log")
[[ -n "$chosen" && "$chosen" != "$bare" ]] || fail "chose '$chosen'" first_on_path
echo "chose $chosen"

echo "== the numpy-less interpreter named, the module required: a clear error"
if configure named_required -DPython3_EXECUTABLE="$bare" -DSONMARK_BUILD_PYTHON=ON; then
  fail "configuring succeeded" named_required
fi
joined named_required | grep -q "SONMARK_BUILD_PYTHON=ON, but the interpreter named by Python3_EXECUTABLE, $bare ([0-9.]*): lacks numpy" ||
  fail "the error does not name the interpreter and what it lacks" named_required

echo "== the numpy-less interpreter named, the module wanted if possible: skipped with a warning"
configure named_auto -DPython3_EXECUTABLE="$bare" || fail "configuring" named_auto
joined named_auto | grep -q "Python module skipped: the interpreter named by Python3_EXECUTABLE, $bare" ||
  fail "no warning names the interpreter" named_auto
echo "interpreter choice passed"
