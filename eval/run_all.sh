#!/usr/bin/env bash
# The whole evaluation, reproducibly: fetch the corpus, build the tool, make
# the seeded clips, then index and identify at each analysis rate and print
# the tables. Everything it writes stays in corpus/ (git-ignored).
#   eval/run_all.sh                 # rates 8000 11025 16000
#   eval/run_all.sh 8000            # one rate
set -euo pipefail
cd "$(dirname "$0")/.."
rates=("$@")
((${#rates[@]})) || rates=(8000 11025 16000)

eval/fetch_corpus.sh
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target sonmark_tool >/dev/null
music=corpus/pkg/usr/share/games/wesnoth/1.16/data/core/music
if [[ ! -f corpus/eval/manifest.csv ]]; then
  python3 eval/make_clips.py --music "$music" --out corpus/eval --seed 6
fi
for rate in "${rates[@]}"; do
  python3 eval/evaluate.py --rate "$rate"
  echo
done
