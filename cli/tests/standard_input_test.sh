#!/bin/sh
# Standard input ("-") gives the same records as the file: a WAV piped in,
# and the same samples as raw s16le. Arguments: the sonmark and
# sonmark-sample executables.
set -eu
sonmark=$1
sample=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$sample" "$dir/s.wav" 5
"$sonmark" fingerprint "$dir/s.wav" > "$dir/file.txt"
"$sonmark" fingerprint - < "$dir/s.wav" > "$dir/piped.txt"
tail -c +45 "$dir/s.wav" | "$sonmark" fingerprint --raw - > "$dir/raw.txt"
test -s "$dir/file.txt"
cmp "$dir/file.txt" "$dir/piped.txt"
cmp "$dir/file.txt" "$dir/raw.txt"

# A bad file among good ones: status 1, the good records still come out.
set +e
"$sonmark" fingerprint "$dir/s.wav" "$dir/missing.wav" - < "$dir/s.wav" > "$dir/mixed.txt" 2> "$dir/err.txt"
status=$?
set -e
test "$status" -eq 1
grep -q "missing.wav: No such file or directory" "$dir/err.txt"
test "$(grep -c '^# ' "$dir/mixed.txt")" -eq 2
echo "standard input: ok"
