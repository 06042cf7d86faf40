#!/usr/bin/env bash
# Builds the program and every test, then runs them all. Exits non-zero when
# anything fails. Installs missing Debian packages first (needs root or sudo).
set -euo pipefail
cd "$(dirname "$0")"
. tools/packages.sh
dz_ensure_packages "${DZ_PROGRAM_PACKAGES[@]}" "${DZ_TEST_PACKAGES[@]}"

jobs=$(nproc 2>/dev/null || echo 4)

# The tests that play in real time on the paced device (label realtime) run
# after the others, one at a time, once each. Such a test plays a second time
# only when the device itself reported xruns during its first play and the
# air showed a fault; each such rerun is listed here, with the xrun count and
# the fault. A fault on the air without a device xrun fails at once.
run_realtime_tests() {
    local dir=$1 timeout=$2 status=0
    rm -f "$dir/realtime-reruns.log"
    ctest --test-dir "$dir" --output-on-failure --timeout "$timeout" -L realtime || status=$?
    if [ -s "$dir/realtime-reruns.log" ]; then
        echo "Real-time tests played again after xruns of the paced device ($dir):"
        sed 's/^/  /' "$dir/realtime-reruns.log"
    fi
    return "$status"
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600 -LE realtime
run_realtime_tests build 600

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# in a second build directory. Any report aborts the test that made it, and so
# fails the run.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDZ_SANITIZE=ON -DDZ_BENCHMARKS=OFF
cmake --build build-asan -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900 -LE realtime
run_realtime_tests build-asan 900
unset ASAN_OPTIONS UBSAN_OPTIONS

# A bounded fuzzing campaign over the sound-file loader (a separate clang build,
# with the address and undefined-behaviour sanitizers), on a fresh copy of the
# seed corpus. Any finding fails the run and leaves its input in
# build-fuzz/findings/.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DDZ_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j"$jobs"
fuzz_tmp=$(mktemp -d)
trap 'rm -rf "$fuzz_tmp"' EXIT
mkdir -p build-fuzz/findings

# fuzz_campaign TARGET SEED_MAKER DICTIONARY: 60 s of TARGET on a fresh corpus
# made by SEED_MAKER; its log goes to build-fuzz/TARGET.log.
fuzz_campaign() {
  local target=$1 seeds=$2 dict=$3 log=build-fuzz/$1.log
  "build-fuzz/tests/fuzz/$seeds" "$fuzz_tmp/$target"
  if ! "build-fuzz/tests/fuzz/$target" -max_total_time=60 -max_len=8192 -timeout=10 -print_final_stats=1 \
    -dict="$dict" -artifact_prefix="$PWD/build-fuzz/findings/" "$fuzz_tmp/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$target found a fault: the input is in build-fuzz/findings/, the log in $log" >&2
    exit 1
  fi
  grep '^stat::' "$log" || true
  echo "$target: no finding in 60 s"
}

fuzz_campaign fuzz_sound_files make_fuzz_seeds tests/fuzz/sound_files.dict
# The same over the stream client: the input plays the server (status lines,
# headers, redirects, plain and chunked bodies, how they split into reads) and
# the owner (closing, reopening or destroying the client from inside its events).
fuzz_campaign fuzz_stream_client make_stream_client_seeds tests/fuzz/stream_client.dict
