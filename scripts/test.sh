#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every
# test tier (unit, component, system, slow), then runs the unit tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
start=$(date +%s)
jobs=$(nproc)

echo "== install packages"
bash scripts/install-deps.sh

echo "== build (warnings are errors)"
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_WERROR=ON

echo "== tests: all tiers"
(cd build && ctest --output-on-failure --timeout 600 -j "$jobs")

echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DVL_WERROR=ON -DVL_SANITIZE=ON

echo "== tests: unit tier under the sanitizers"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure --timeout 600 -j "$jobs" -L unit)

echo "== done in $(( $(date +%s) - start ))s"
