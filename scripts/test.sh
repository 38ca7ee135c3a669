#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors under
# AddressSanitizer and UndefinedBehaviorSanitizer, compiles the veltrana
# executable in the optimised configuration (RelWithDebInfo) with warnings as
# errors, and runs every test tier (unit, component, system, slow) in the
# first build; tests marked serial run with nothing alongside. Then the tests
# of the modules that run threads are built and run again under
# ThreadSanitizer; while that build compiles, at a lower priority, the short
# soak of the development network runs: ten agents of the optimised build,
# each fault once, on a machine kept busy the way a user's would be.
# Optimisation is off in the first build because it costs more compile time
# than the tests win back; the ThreadSanitizer build uses -O1, without which
# it runs too slowly. The optimised build checks its warnings (the optimiser
# finds some the other builds do not) and gives the soak its agents. It
# builds the executable and the libraries it is made of, not the tests and
# test servers, whose code the first build already holds to zero warnings:
# that is under half of all compile steps (about 260 of 560).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
start=$(date +%s)
jobs=$(nproc)

echo "== install packages"
bash scripts/install-deps.sh

bash scripts/check-layering.sh

echo "== build (warnings are errors; AddressSanitizer and UndefinedBehaviorSanitizer)"
bash scripts/build.sh build-test -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" \
  -DVL_WERROR=ON -DVL_SANITIZE=ON
echo "   built in $(( $(date +%s) - start ))s"

echo "== build: veltrana, optimised (RelWithDebInfo), warnings are errors"
# Without -g: debug information changes neither the code nor the warnings,
# and leaving it out saves about a third of the compile time.
VL_BUILD_TARGETS="veltrana_bin vl_heap_test" bash scripts/build.sh build-opt -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DVL_WERROR=ON
echo "   built at $(( $(date +%s) - start ))s"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== tests: every tier"
# Not the soaks of the development network (labels soak and soak-short):
# they need the machine to themselves and are run on their own.
(cd build-test && ctest --output-on-failure --timeout 600 -j "$jobs" -LE '^soak')
# The heap's own test needs the C library's allocator, which the sanitizers
# replace: it runs in the optimised build.
build-opt/src/platform/heap/vl_heap_test --gtest_brief=1
echo "   tests done at $(( $(date +%s) - start ))s"

echo "== the short soak of the development network, beside the ThreadSanitizer build"
# The agents are the optimised veltrana; the test servers come from the first
# build. Its report is shown once the build below is done.
soak_log=$here/build-test/soak-short.log
VL_RUN_BUILD_DIR=build-test VL_RUN_VELTRANA=$here/build-opt/src/cmd/veltrana/veltrana \
  bash testing/soak/soak.sh --short --summary build-test/soak-short-summary.json >"$soak_log" 2>&1 &
soak_pid=$!
# On any way out of this script the soak ends too; it removes what it made.
trap 'kill -TERM "$soak_pid" 2>/dev/null && wait "$soak_pid"' EXIT

echo "== build: modules that run threads, under ThreadSanitizer"
# At a lower priority than the soak's agents, whose timings it measures.
VL_BUILD_TARGETS=vl_threaded_tests nice -n 10 bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DVL_WERROR=ON -DVL_TSAN=ON
echo "   built at $(( $(date +%s) - start ))s"

soak_rc=0
wait "$soak_pid" || soak_rc=$?
trap - EXIT
sed -n '/^==> summary/,$p' "$soak_log"
if ((soak_rc != 0)); then
  tail -n 60 "$soak_log"
  echo "the short soak failed (exit $soak_rc)" >&2
  exit 1
fi
echo "   soak done at $(( $(date +%s) - start ))s"

echo "== tests under ThreadSanitizer"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
(cd build-tsan && ctest --output-on-failure --timeout 600 -j "$jobs" -E '_NOT_BUILT$')

echo "== done in $(( $(date +%s) - start ))s"
