#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds consumers against it:
# C programs through pkg-config (shared with an rpath, fully static, and with
# the static archive only), a C++ program through find_package, and a shared
# object made of the static library, whose exports are checked; with an
# interpreter given, the installed Python package is imported too.
# Usage: check_install.sh BUILD_DIR VERSION [PYTHON]
set -euo pipefail
build_dir=$1
version=$2
python=${3:-}
source_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name sonmark.pc -path '*pkgconfig*')")/..
libdir=$(cd "$libdir" && pwd)

echo "== shared library named by its major version"
soname=$(objdump -p "$libdir/libsonmark.so" | awk '$1 == "SONAME" {print $2}')
if [[ "$soname" != "libsonmark.so.${version%%.*}" || ! -e "$libdir/libsonmark.so.$version" ]]; then
  echo "soname $soname, files: $(ls "$libdir")" >&2
  exit 1
fi
echo "soname: $soname"

# Each consumer prints the version its header carries.
expect_version() {
  local output
  output=$("$@")
  echo "$output"
  [[ "$output" == "sonmark $version:"* ]] || { echo "expected version $version" >&2; exit 1; }
}

# Whether a program asks the loader for libsonmark.so.
needs_shared_library() { objdump -p "$1" | awk '$1 == "NEEDED"' | grep -q libsonmark; }

echo "== C consumer through pkg-config, found at run time through its rpath"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[[ "$(pkg-config --modversion sonmark)" == "$version" ]] || { echo "pkg-config version differs" >&2; exit 1; }
# As docs/install.md says: the rpath from pkg-config's own libdir.
cc -std=c99 -Wall -Wextra -Werror "$source_dir/c_consumer.c" -o "$work/c_consumer" \
   $(pkg-config --cflags --libs sonmark) -Wl,-rpath,"$(pkg-config --variable=libdir sonmark)"
needs_shared_library "$work/c_consumer" || { echo "the pkg-config consumer does not load libsonmark.so" >&2; exit 1; }
expect_version env -u LD_LIBRARY_PATH "$work/c_consumer"

echo "== C consumer through pkg-config --static, linked with -static"
cc -std=c99 -Wall -Wextra -Werror -static "$source_dir/c_consumer.c" -o "$work/c_static" \
   $(pkg-config --cflags --static --libs sonmark)
if objdump -p "$work/c_static" | grep -q NEEDED; then
  echo "the -static consumer still loads: $(objdump -p "$work/c_static" | awk '$1 == "NEEDED" {print $2}')" >&2
  exit 1
fi
expect_version "$work/c_static"

echo "== C consumer through pkg-config sonmark-static: the archive, other libraries shared"
[[ "$(pkg-config --libs sonmark-static)" == *libsonmark.a* ]] || { echo "sonmark-static names no archive" >&2; exit 1; }
cc -std=c99 -Wall -Wextra -Werror "$source_dir/c_consumer.c" -o "$work/c_archive" \
   $(pkg-config --cflags --libs sonmark-static)
if needs_shared_library "$work/c_archive"; then
  echo "the sonmark-static consumer loads libsonmark.so" >&2
  exit 1
fi
expect_version "$work/c_archive"

echo "== C++ consumer through find_package"
cmake -S "$source_dir/cxx_consumer" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cxx" >/dev/null
expect_version "$work/cxx/cxx_consumer"

if [[ -n "$python" ]]; then
  echo "== Python package from the prefix"
  module=$(find "$prefix" -name '_sonmark*.so')
  # The installed module must load the installed library, not the build's.
  PYTHONPATH=$(dirname "$(dirname "$module")") expect_version "$python" -c '
import sys, numpy as np, sonmark
records = sonmark.Fingerprinter().compute(np.arange(40000, dtype=np.int16) * 7919 % 6001 - 3000)
libraries = {line.split()[-1] for line in open("/proc/self/maps") if "libsonmark.so" in line}
assert libraries and all(l.startswith(sys.argv[1]) for l in libraries), libraries
print(f"sonmark {sonmark.version}: {len(records)} records, library {libraries.pop()}")
' "$prefix/"
fi

echo "== installed tool with its modules from the prefix"
"$prefix/bin/sonmark-sample" "$work/sample.wav" 3
# Bytes after the RIFF chunk: a WAV file for FFmpeg's decoders, not read directly.
{ cat "$work/sample.wav"; printf 'tail'; } >"$work/decoded.wav"
# The modules loaded (decoding, resampling, pictures) must be the installed ones.
LD_DEBUG=files "$prefix/bin/sonmark" fingerprint "$work/decoded.wav" 2>"$work/loads" | head -n 2
LD_DEBUG=files "$prefix/bin/sonmark" fingerprint --rate 11025 "$work/sample.wav" 2>>"$work/loads" >/dev/null
LD_DEBUG=files "$prefix/bin/sonmark" plot "$work/sample.wav" -o "$work/sample.png" 2>>"$work/loads"
modules=$(awk '/calling init: .*sonmark-[a-z]*[.]so/ {print $NF}' "$work/loads" | sort -u)
echo "$modules"
for module in sonmark-ffmpeg.so sonmark-resample.so sonmark-plot.so; do
  grep -q "^$prefix/.*/$module\$" <<<"$modules" || { echo "$module not loaded from the prefix" >&2; exit 1; }
done

# Without its module a command says what is missing; the others still work.
mv "$(find "$prefix" -name sonmark-plot.so)" "$work/"
if "$prefix/bin/sonmark" plot "$work/sample.wav" -o "$work/sample.png" 2>"$work/missing"; then
  echo "plot ran without its module" >&2; exit 1
fi
cat "$work/missing"
grep -q "cannot load the module sonmark-plot.so" "$work/missing" || { echo "no clear message" >&2; exit 1; }
"$prefix/bin/sonmark" fingerprint "$work/sample.wav" >/dev/null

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
