#!/usr/bin/env bash
# Fetches the second development corpus into corpus/second/ (git-ignored):
# music of other Debian packages than the first corpus's, used only to check
# the figures, never to tune them. drascula-music (31 adventure-game tracks),
# asc-music (3 orchestral tracks, MP3) and fretsonfire-songs-sectoid (4 rock
# songs; their separate guitar stems are left out, being part of the songs).
# Writes the track list corpus/second/tracks.txt. The audio is never committed.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p corpus/second
cd corpus/second
for p in drascula-music asc-music fretsonfire-songs-sectoid; do
  ls "${p}"_*.deb >/dev/null 2>&1 || apt-get download "$p"
done
if [[ ! -d pkg ]]; then
  for d in *.deb; do dpkg-deb -x "$d" pkg; done
fi
{
  find pkg/usr/share/scummvm/drascula/audio -name '*.ogg'
  find pkg/usr/share/games/asc/music -name '*.mp3'
  find pkg/usr/share/games/fretsonfire/data/songs -name song.ogg
} | sort | sed 's|^|corpus/second/|' >tracks.txt
echo "second corpus: $(wc -l <tracks.txt) tracks listed in corpus/second/tracks.txt"
