#!/usr/bin/env bash
# Fetches the development corpus (Debian's wesnoth-1.16-music: 41 orchestral
# tracks, about 2.1 hours, GPL) into corpus/ at the project root, which git
# ignores, and installs the programs the evaluation uses to make queries.
# The audio is never committed.
set -euo pipefail
cd "$(dirname "$0")/.."

tools=(ffmpeg sox libsox-fmt-mp3 espeak-ng)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
fi

mkdir -p corpus
cd corpus
if ! ls wesnoth-1.16-music_*.deb >/dev/null 2>&1; then
  apt-get download wesnoth-1.16-music
fi
if [[ ! -d pkg ]]; then
  dpkg-deb -x wesnoth-1.16-music_*.deb pkg
fi
music=pkg/usr/share/games/wesnoth/1.16/data/core/music
echo "corpus: $(ls "$music"/*.ogg | wc -l) tracks in corpus/$music"
