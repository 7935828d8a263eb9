#!/usr/bin/env bash
# The whole evaluation, reproducibly: fetch the corpus, build the tool, make
# the seeded clips, then index and identify at each analysis rate and print
# the tables (also kept as corpus/eval/results-RATE.md and comparison.md).
# Everything it writes stays in corpus/ (git-ignored).
#   eval/run_all.sh                 # rates 8000 11025 16000
#   eval/run_all.sh 8000            # one rate
set -euo pipefail
cd "$(dirname "$0")/.."
rates=("$@")
((${#rates[@]})) || rates=(8000 11025 16000)

eval/fetch_corpus.sh
scripts/setup.sh
# A build of its own, optimised and without sanitizers, so that the times
# mean the same whatever the developer's build/ is configured as.
cmake -S . -B build-eval -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONMARK_SANITIZE=OFF \
  -DSONMARK_BUILD_TESTS=OFF -DSONMARK_BUILD_BENCH=OFF >/dev/null
cmake --build build-eval --target sonmark_tool >/dev/null
tool=build-eval/cli/sonmark
music=corpus/pkg/usr/share/games/wesnoth/1.16/data/core/music
if [[ ! -f corpus/eval/manifest.csv ]]; then
  python3 eval/make_clips.py --music "$music" --out corpus/eval --seed 6
fi
for rate in "${rates[@]}"; do
  python3 eval/evaluate.py --tool "$tool" --rate "$rate" --summary "corpus/eval/summary-$rate.json" | tee "corpus/eval/results-$rate.md"
  echo
done
python3 eval/compare_rates.py "${rates[@]}" | tee corpus/eval/comparison.md

# The second corpus (other packages, never tuned on) at 8000 Hz, and the
# monitor on clean and broadcast-like streams of both.
eval/fetch_second_corpus.sh
if [[ ! -f corpus/eval2/manifest.csv ]]; then
  python3 eval/make_clips.py --tracks corpus/second/tracks.txt --out corpus/eval2 --seed 11
fi
python3 eval/evaluate.py --tool "$tool" --work corpus/eval2 --rate 8000 | tee corpus/eval2/results-8000.md
for work in corpus/eval corpus/eval2; do
  python3 eval/monitor_eval.py --tool "$tool" --work "$work" --db "$work/index-8000.db" --tolerance 1.5
  python3 eval/monitor_eval.py --tool "$tool" --work "$work" --db "$work/index-8000.db" --tolerance 1.5 --broadcast
done
