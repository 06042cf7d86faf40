#!/usr/bin/env bash
# Builds the program and every test, then runs them all. Exits non-zero when
# anything fails. Installs missing Debian packages first (needs root or sudo).
set -euo pipefail
cd "$(dirname "$0")"
. tools/packages.sh
dz_ensure_packages

jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600
