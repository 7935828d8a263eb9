#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds consumers against it:
# a C program through pkg-config, a C++ program through find_package, and a
# shared object made of the static library, whose exports are checked.
set -euo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name sonmark.pc -path '*pkgconfig*')")/..
libdir=$(cd "$libdir" && pwd)

echo "== C consumer through pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c99 -Wall -Wextra -Werror "$source_dir/c_consumer.c" -o "$work/c_consumer" \
   $(pkg-config --cflags --libs sonmark) -Wl,-rpath,"$libdir"
"$work/c_consumer"

echo "== C++ consumer through find_package"
cmake -S "$source_dir/cxx_consumer" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cxx" >/dev/null
"$work/cxx/cxx_consumer"

echo "== shared object from the static library"
cc -shared -o "$work/libfromstatic.so" -Wl,--whole-archive "$libdir/libsonmark.a" \
   -Wl,--no-whole-archive -lstdc++ -lm
exports=$(nm -D --defined-only "$work/libfromstatic.so" | awk '{print $NF}' | sort | tr '\n' ' ')
expected="ComputeSonmarks CreateSonmarker DestroySonmarker InitSonmarker "
if [[ "$exports" != "$expected" ]]; then
  echo "exports: $exports" >&2
  echo "expected: $expected" >&2
  exit 1
fi
echo "exports: $exports"
echo "install check passed"
