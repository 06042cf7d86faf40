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

. "$(dirname "$0")/program_common.sh"
bench_setup program_memory "${1:-}"
seconds=${2:-60}

bench_make_stream
bench_start_device
bench_start_server
bench_start_program program "${url}listen"
program_pid=$pid
bench_wait_for_log ': Connected ('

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
bench_stop "$program_pid"
echo "Ended by SIGTERM: exit status $code after $(( ($(date +%s%N) - start) / 1000000 )) ms"
