#!/usr/bin/env bash
# Saves pictures of the main window and the About box, as the program shows
# them in a real X window (a virtual X server, so no display is needed):
#   docs/main-window.png and docs/about-box.png, or the folder given.
# The program plays a made-up stream from a loopback server into the paced
# test audio device, so the pictures show it at work (log, meter, status line
# and schedule).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/packages.sh
dz_ensure_packages "${DZ_PROGRAM_PACKAGES[@]}" sox lame jackd2 jack-capture libasound2-plugins xvfb xauth

out=${1:-docs}
mkdir -p "$out"
out=$(cd "$out" && pwd)

cmake -S . -B build-screenshots -G Ninja -DCMAKE_BUILD_TYPE=Release -DDZ_TESTS=OFF -DDZ_BENCHMARKS=OFF >/dev/null
cmake --build build-screenshots --target dz_screenshots

scratch=$(mktemp -d)
cleanup() {
  bash tests/support/paced-device.sh stop "$scratch/paced" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -m 700 "$scratch/runtime"

# Eight seconds of something like music, and a 1 s Station ID (short, as
# the program plays it a few times to fill the log).
sox -q -n -r 44100 -c 2 -b 16 "$scratch/stream.wav" synth 8 pinknoise vol 0.5 tremolo 1.3 70
lame --quiet -b 128 "$scratch/stream.wav" "$scratch/stream.mp3"
sox -q -n -r 44100 -c 1 -b 16 "$scratch/Station ID.wav" synth 1 sine 660 vol 0.3

# A sound card that keeps real time: the paced test device.
bash tests/support/paced-device.sh start "$scratch/paced" $$ >/dev/null
set -a
. "$scratch/paced/env"
set +a

# Settings and log go to a scratch folder, not the user's.
env -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/runtime" \
  xvfb-run -a -s "-screen 0 1024x768x24" build-screenshots/tools/dz_screenshots "$out" \
  "$scratch/stream.mp3" "$scratch/Station ID.wav"
