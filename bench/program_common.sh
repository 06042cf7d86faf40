# Sourced by the scripts in bench/ that measure the built program as a station
# runs it: offscreen, its settings in a scratch folder, a loopback stream in
# real time, the paced test audio device (tests/support/paced-device.sh) as its
# sound card. Each function says what it sets; `bench_setup` must come first.
#
# Every process started here is recorded by its PID and, on exit, signalled by
# that PID alone.

# bench_setup NAME BUILD_DIR: checks that BUILD_DIR holds the program and the
# stream server and that the tools are installed; sets root, build, program,
# server and work (a scratch folder), and arranges the clean-up.
bench_setup() {
  bench_name=$1
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=${2:-$root/build-bench}
  [ -d "$build" ] || bench_fail "no build in $build; build one first (see the top of $0)" 2
  build=$(cd "$build" && pwd)
  program="$build/app/dazorude-zovadeveruvir"
  server="$build/tools/dz-stream-server"
  local f tool
  for f in "$program" "$server"; do
    [ -x "$f" ] || bench_fail "$f is missing; build it first (see the top of $0)" 2
  done
  for tool in sox lame jackd jack_capture; do
    command -v "$tool" >/dev/null || bench_fail "$tool is not installed (tools/packages.sh installs it)" 2
  done
  work=$(mktemp -d)
  bench_pids=()
  trap bench_cleanup EXIT
}

bench_fail() {
  echo "$bench_name: $1" >&2
  exit "${2:-1}"
}

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
  done
  [ -f "$work/device/env" ] && bash "$root/tests/support/paced-device.sh" stop "$work/device" >/dev/null 2>&1
  rm -rf "$work"
}

# Forgets a process this script has ended itself.
bench_forget() {
  local keep=() pid
  for pid in "${bench_pids[@]}"; do [ "$pid" != "$1" ] && keep+=("$pid"); done
  bench_pids=("${keep[@]}")
}

# bench_make_stream: $work/stream.mp3, 20 s of program (a slow sweep) then a
# tone cue (1 s of digital silence, 0.5 s of 50 Hz, 1 s of silence), 128 kbps
# CBR stereo, looped by the server so that the Station ID goes on the air about
# twice a minute; and $work/Station ID.wav, a 3 s sweep.
bench_make_stream() {
  sox -n -r 44100 -c 2 -b 16 "$work/program.wav" synth 20 sine 290-370 vol 0.3
  sox -n -r 44100 -c 2 -b 16 "$work/quiet.wav" trim 0 1
  sox -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth 0.5 sine 50 vol 0.5
  sox "$work/program.wav" "$work/quiet.wav" "$work/tone.wav" "$work/quiet.wav" "$work/stream.wav"
  lame --quiet -b 128 --cbr "$work/stream.wav" "$work/stream.mp3"
  sox -n -r 44100 -c 1 -b 16 "$work/Station ID.wav" synth 3 sine 1000-3000 vol 0.5
}

# bench_start_device: the sound card, stopped by itself should this script die.
# Its environment is in $work/device/env.
bench_start_device() {
  bash "$root/tests/support/paced-device.sh" start "$work/device" $$ >/dev/null ||
    bench_fail "the paced audio device did not start"
}

# bench_start_server: serves $work/stream.mp3 in real time; sets url.
bench_start_server() {
  "$server" "$work/stream.mp3" 0 >"$work/server.log" 2>&1 &
  bench_pids+=($!)
  url=""
  for _ in $(seq 100); do
    url=$(sed -n 's/.* on \(http:[^ ]*\) .*/\1/p' "$work/server.log")
    [ -n "$url" ] && return 0
    sleep 0.1
  done
  cat "$work/server.log" >&2
  bench_fail "the stream server did not start"
}

# bench_run_offscreen NAME COMMAND...: runs COMMAND in the background as the
# program runs (offscreen, settings under $work/NAME, the device's
# environment); sets pid. Output goes to $work/NAME.out.
bench_run_offscreen() {
  local name=$1
  shift
  mkdir -p "$work/$name/config" "$work/$name/runtime"
  chmod 700 "$work/$name/runtime"
  (
    set -a
    . "$work/device/env"
    set +a
    export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/$name/runtime" XDG_CONFIG_HOME="$work/$name/config"
    exec "$@"
  ) >"$work/$name.out" 2>&1 </dev/null &
  pid=$!
  bench_pids+=("$pid")
}

# bench_start_program NAME STREAM_URL: the program with fresh settings playing
# STREAM_URL with the Station ID of bench_make_stream; sets pid and log (its
# log file, emptied first).
bench_start_program() {
  local name=$1 stream=$2
  local settings="$work/$name/config/Dazorude Zovadeveruvir"
  mkdir -p "$settings"
  printf 'StreamURL=%s\nStationIDFile=%s\n' "$stream" "$work/Station ID.wav" >"$settings/Preferences.txt"
  log="$settings/Station ID Log.txt"
  rm -f "$log"
  bench_run_offscreen "$name" "$program"
}

# bench_wait_for_log TEXT: waits up to 30 s for TEXT in the program's log.
bench_wait_for_log() {
  for _ in $(seq 300); do
    grep -qF -- "$1" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$log" "$work"/*.out >&2 2>/dev/null || true
  bench_fail "the program's log never said \"$1\""
}

# bench_stop PID: SIGTERM, as a service manager would; waits for the end and
# sets code to its exit status. A process still there 10 s later is killed
# (and said so), so that one that hangs on its way out can't stall the run.
bench_stop() {
  code=0
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$1" 2>/dev/null; then
    echo "  (process $1 still running 10 s after SIGTERM: killed)" >&2
    kill -KILL "$1" 2>/dev/null
  fi
  wait "$1" || code=$?
  bench_forget "$1"
}
