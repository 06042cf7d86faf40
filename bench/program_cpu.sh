#!/usr/bin/env bash
# What the running program costs in CPU, next to what it is fair to compare it
# with, measured in one run on the built program as a station runs it:
# offscreen, its settings in a scratch folder, the paced test audio device
# (tests/support/paced-device.sh) as its sound card.
#
#   streaming: the program playing a loopback MP3 stream in real time (a
#              128 kbps loop with a tone cue every 22.5 s), against mpg123
#              playing the same stream to the same device the way the program
#              does, through PortAudio on the default ALSA output;
#   idle:      the program with nothing to play (its stream refused, retrying
#              every 5 s), against bench/empty_qt_timers, an empty Qt window
#              with the program's two short timers (20 ms and 50 ms).
#
# Each figure is user + system time from /proc/PID/stat over a fixed window
# after a warm-up, as a percentage of one core. The four are measured in turn,
# ROUNDS times over; the medians and their ratios are printed last.
#
#   bench/program_cpu.sh [BUILD_DIR] [SECONDS] [ROUNDS] [WARMUP]
#
# Defaults: build-bench, 20 s windows, 3 rounds, 5 s of warm-up (about five
# minutes in all). BUILD_DIR must hold the program, the stream server and
# empty_qt_timers (targets dazorude_zovadeveruvir, dz-stream-server and
# empty_qt_timers); this script builds nothing. For figures worth quoting, use
# a Release build on an otherwise quiet machine:
#
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDZ_TESTS=OFF
#   cmake --build build-bench
#   bench/program_cpu.sh build-bench
#
# Needs sox, lame, jackd, jack_capture and mpg123; a missing one is installed
# from Debian's repositories (through tools/packages.sh) before anything runs.
set -euo pipefail

here=$(dirname "$0")
. "$here/../tools/packages.sh"
dz_ensure_packages sox lame jackd2 jack-capture libasound2-plugins mpg123

. "$here/program_common.sh"
bench_setup program_cpu "${1:-}"
seconds=${2:-20}
rounds=${3:-3}
warmup=${4:-5}
empty="$build/bench/empty_qt_timers"
[ -x "$empty" ] || bench_fail "$empty is missing; build it first (see the top of $0)" 2
ticks_per_second=$(getconf CLK_TCK)

# User + system clock ticks from a /proc stat file (fields 14 and 15, counted
# after the command name in parentheses): /proc/PID/stat for the process, all
# its threads included; /proc/PID/task/PID/stat for its main thread alone.
cpu_ticks() {
  local stat
  stat=$(cat "$1") || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo $((${12} + ${13}))
}

# measure NAME PID: waits out the warm-up, then prints NAME's CPU over the
# window as a percentage of one core (and the part of it spent on the main
# thread, which runs the event loop; the other threads are mostly the audio
# output's) and appends it to $work/NAME.cpu.
measure() {
  local name=$1 process=$2 c0 c1 m0 m1 t0 t1
  sleep "$warmup"
  kill -0 "$process" 2>/dev/null || { tail -n 20 "$work"/*.out >&2; bench_fail "$name ended during the warm-up"; }
  c0=$(cpu_ticks "/proc/$process/stat")
  m0=$(cpu_ticks "/proc/$process/task/$process/stat")
  t0=$(date +%s%N)
  sleep "$seconds"
  c1=$(cpu_ticks "/proc/$process/stat") || bench_fail "$name ended during the measurement"
  m1=$(cpu_ticks "/proc/$process/task/$process/stat")
  t1=$(date +%s%N)
  percent() {
    awk -v c="$1" -v hz="$ticks_per_second" -v ns="$((t1 - t0))" 'BEGIN { printf "%.2f", 100 * (c / hz) / (ns / 1e9) }'
  }
  echo "$(percent $((c1 - c0)))" >>"$work/$name.cpu"
  printf '  %-18s %6s %% of a core (main thread %s %%)\n' "$name" "$(percent $((c1 - c0)))" "$(percent $((m1 - m0)))"
}

median() {
  sort -g "$work/$1.cpu" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}

# A local port nobody listens on: the idle program's stream is refused there.
refused_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  bench_fail "found no free local port"
}

bench_make_stream
bench_start_device
bench_start_server
idle_url="http://127.0.0.1:$(refused_port)/listen"

echo "program: $program"
echo "windows of $seconds s after $warmup s of warm-up, $rounds rounds; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  echo "round $round"

  bench_start_program streaming "${url}listen"
  bench_wait_for_log ': Connected ('
  measure program-streaming "$pid"
  ids=$(grep -c ': Tone cue detected' "$log" || true)
  bench_stop "$pid"

  bench_run_offscreen mpg123 mpg123 -q -o portaudio "${url}listen"
  measure mpg123-streaming "$pid"
  bench_stop "$pid"

  bench_start_program idle "$idle_url"
  bench_wait_for_log ': Launched, starting stream'
  measure program-idle "$pid"
  grep -q 'Network error' "$log" || { cat "$log" >&2; bench_fail "the idle program's stream was never refused"; }
  bench_stop "$pid"

  bench_run_offscreen empty-qt "$empty"
  measure empty-qt-timers "$pid"
  bench_stop "$pid"
done
[ "${ids:-0}" -gt 0 ] || echo "note: no tone cue was detected in the last streaming window"

streaming=$(median program-streaming)
player=$(median mpg123-streaming)
idle=$(median program-idle)
floor=$(median empty-qt-timers)
echo
echo "medians over $rounds rounds (% of one core, user + system):"
echo "  streaming: program $streaming, mpg123 $player, ratio $(ratio "$streaming" "$player")"
echo "  idle:      program $idle, empty Qt program $floor, ratio $(ratio "$idle" "$floor")"
