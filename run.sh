#!/usr/bin/env bash
# Builds the program (Release, in build-release/) and starts it. Installs
# missing Debian packages first (needs root or sudo). The program reads no
# command line: it is set up through its Preferences.txt (see README.md).
set -euo pipefail
cd "$(dirname "$0")"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  cat >&2 <<'MSG'
run.sh: no display here ($DISPLAY and $WAYLAND_DISPLAY are unset), so the
window can't be shown. The program's main job, playing the stream to the
sound card, needs no window: run it headless with

    QT_QPA_PLATFORM=offscreen ./run.sh

(it then runs until it is stopped, for example with Ctrl+C).
MSG
  exit 2
fi

. tools/packages.sh
dz_ensure_packages "${DZ_PROGRAM_PACKAGES[@]}"

jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DDZ_TESTS=OFF -DDZ_BENCHMARKS=OFF -DDZ_TOOLS=OFF >/dev/null
cmake --build build-release -j"$jobs" --target dazorude_zovadeveruvir
exec build-release/app/dazorude-zovadeveruvir
