#!/usr/bin/env bash
# The program's resident memory after a minute on the air, measured on the
# built program as a station runs it: offscreen, its settings in a scratch
# folder, a loopback stream in real time (a looping MP3 with a tone cue every
# 22.5 s, so the Station ID goes on the air twice a minute), the paced test
# audio device (tests/support/paced-device.sh) as its sound card. Prints VmRSS and VmHWM
# from /proc/PID/status with their parts, then ends the program with SIGTERM,
# as a service manager would, and prints how it ended.
#
# The test device's JACK server maps its shared memory (about 100 MB) into
# every client, so RssShmem is the audio server's, not the program's; the
# program's own is VmRSS less RssShmem, printed last. A sound card reached
# through ALSA directly maps no such thing.
#
#   bench/program_memory.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR (default: build-bench) must hold the program and the stream server
# (targets dazorude_zovadeveruvir and dz-stream-server); this script builds
# nothing. For figures worth quoting, use a Release build:
#
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDZ_TESTS=OFF
#   cmake --build build-bench
#   bench/program_memory.sh build-bench
#
# Needs sox, lame, jackd, jack_capture (tools/packages.sh installs them).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
[ -d "$build" ] || { echo "program_memory: no build in $build; build one first (see the top of $0)" >&2; exit 2; }
build=$(cd "$build" && pwd)
seconds=${2:-60}
program="$build/app/dazorude-zovadeveruvir"
server="$build/tools/dz-stream-server"
for f in "$program" "$server"; do
  [ -x "$f" ] || { echo "program_memory: $f is missing; build it first (see the top of $0)" >&2; exit 2; }
done
for tool in sox lame jackd jack_capture; do
  command -v "$tool" >/dev/null || { echo "program_memory: $tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d)
program_pid=""
server_pid=""
cleanup() {
  # Only the processes this script started, by their PIDs.
  [ -n "$program_pid" ] && kill -KILL "$program_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  bash "$root/tests/support/paced-device.sh" stop "$work/device" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# The stream: 20 s of program (a slow sweep), then a
# tone cue (1 s of digital silence, 0.5 s of 50 Hz, 1 s of silence), 128 kbps
# CBR stereo. The Station ID: a 3 s sweep.
sox -n -r 44100 -c 2 -b 16 "$work/program.wav" synth 20 sine 290-370 vol 0.3
sox -n -r 44100 -c 2 -b 16 "$work/quiet.wav" trim 0 1
sox -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth 0.5 sine 50 vol 0.5
sox "$work/program.wav" "$work/quiet.wav" "$work/tone.wav" "$work/quiet.wav" "$work/stream.wav"
lame --quiet -b 128 --cbr "$work/stream.wav" "$work/stream.mp3"
sox -n -r 44100 -c 1 -b 16 "$work/Station ID.wav" synth 3 sine 1000-3000 vol 0.5

# The sound card, stopped by itself should this script die.
bash "$root/tests/support/paced-device.sh" start "$work/device" $$ >/dev/null

"$server" "$work/stream.mp3" 0 >"$work/server.log" 2>&1 &
server_pid=$!
url=""
for _ in $(seq 100); do
  url=$(sed -n 's/.* on \(http:[^ ]*\) .*/\1/p' "$work/server.log")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "program_memory: the stream server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

settings="$work/config/Dazorude Zovadeveruvir"
mkdir -p "$settings" "$work/runtime"
chmod 700 "$work/runtime"
printf 'StreamURL=%slisten\nStationIDFile=%s\n' "$url" "$work/Station ID.wav" >"$settings/Preferences.txt"
log="$settings/Station ID Log.txt"

(
  set -a
  . "$work/device/env"
  set +a
  export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config"
  exec "$program"
) >"$work/program.out" 2>&1 </dev/null &
program_pid=$!

for _ in $(seq 300); do
  grep -q ': Connected (' "$log" 2>/dev/null && break
  kill -0 "$program_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q ': Connected (' "$log" 2>/dev/null; then
  echo "program_memory: the program did not connect to the stream" >&2
  cat "$log" "$work/program.out" >&2 2>/dev/null || true
  exit 1
fi

echo "Streaming for $seconds s ($program)"
sleep "$seconds"
kill -0 "$program_pid" 2>/dev/null || { echo "program_memory: the program ended by itself" >&2; cat "$log" >&2; exit 1; }
status=$(cat "/proc/$program_pid/status")
ids=$(grep -c ': Returned to VEK Stream' "$log" || true)
echo "After $seconds s on the air ($ids Station IDs played):"
grep -E '^(VmRSS|VmHWM|RssAnon|RssFile|RssShmem|Threads):' <<<"$status" | sed 's/^/  /'
kb() { awk -v key="$1:" '$1 == key { print $2 }' <<<"$status"; }
echo "  the program's own (VmRSS - RssShmem): $(( $(kb VmRSS) - $(kb RssShmem) )) kB"

start=$(date +%s%N)
kill -TERM "$program_pid"
code=0
wait "$program_pid" || code=$?
program_pid=""
echo "Ended by SIGTERM: exit status $code after $(( ($(date +%s%N) - start) / 1000000 )) ms"
