#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages (as root,
# or through sudo) when they are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-dev python3-numpy pybind11-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libcli11-dev nlohmann-json3-dev
  libboost-dev  # Boost.Beast, the HTTP server of sonmark serve
  chromium chromium-driver  # the page of sonmark serve, tested in a real browser
  ffmpeg
  libsqlite3-dev
  libpq-dev postgresql
  libcairo2-dev
  clang-14 libclang-rt-14-dev valgrind
  libchromaprint-tools  # fpcalc, the speed yardstick of the benchmark
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
fi
