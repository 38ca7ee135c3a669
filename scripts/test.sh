#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors under
# AddressSanitizer and UndefinedBehaviorSanitizer, compiles the veltrana
# executable in the optimised configuration (RelWithDebInfo) with warnings as
# errors, and runs every test tier (unit, component, system, slow) in the
# first build; tests marked serial run with nothing alongside. Then the tests
# of the modules that run threads are built and run again under
# ThreadSanitizer. Optimisation is off in the first build because it costs
# more compile time than the tests win back; the ThreadSanitizer build uses
# -O1, without which it runs too slowly. The optimised build is compiled, not
# run: its warnings (the optimiser finds some the other builds do not) are
# what it checks. It builds the executable and the libraries it is made of,
# not the tests and test servers, whose code the first build already holds to
# zero warnings: that is under half of all compile steps (about 260 of 560).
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
VL_BUILD_TARGETS=veltrana_bin bash scripts/build.sh build-opt -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DVL_WERROR=ON
echo "   built at $(( $(date +%s) - start ))s"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== tests: every tier"
# Not the soaks of the development network (labels soak and soak-short):
# they need the machine to themselves and are run on their own.
(cd build-test && ctest --output-on-failure --timeout 600 -j "$jobs" -LE '^soak')
echo "   tests done at $(( $(date +%s) - start ))s"

echo "== build: modules that run threads, under ThreadSanitizer"
VL_BUILD_TARGETS=vl_threaded_tests bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DVL_WERROR=ON -DVL_TSAN=ON
echo "   built at $(( $(date +%s) - start ))s"

echo "== tests under ThreadSanitizer"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
(cd build-tsan && ctest --output-on-failure --timeout 600 -j "$jobs" -E '_NOT_BUILT$')

echo "== done in $(( $(date +%s) - start ))s"
