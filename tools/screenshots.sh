#!/usr/bin/env bash
# Saves pictures of the main window and the About box, as the program shows
# them in a real X window (a virtual X server, so no display is needed):
#   docs/main-window.png and docs/about-box.png, or the folder given.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/packages.sh
dz_ensure_packages

out=${1:-docs}
mkdir -p "$out"
out=$(cd "$out" && pwd)

cmake -S . -B build-screenshots -G Ninja -DCMAKE_BUILD_TYPE=Release -DDZ_TESTS=OFF -DDZ_BENCHMARKS=OFF >/dev/null
cmake --build build-screenshots --target dz_screenshots

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/runtime"
# Settings and log go to a scratch folder, not the user's.
env -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/runtime" \
  xvfb-run -a -s "-screen 0 1024x768x24" build-screenshots/tools/dz_screenshots "$out"
