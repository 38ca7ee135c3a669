#!/usr/bin/env bash
# Status-recorder throughput: updates per second into one store of 1000
# peers from eight writer threads, alone and then beside agent-API readers
# that take full snapshots without pause, in the same run; prints the rates,
# their ratio, snapshot times and the longest writer call. Not a test; needs
# no root. Build an optimised tree first, e.g.
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-rel vl_peerstatus_bench
#
#   bash bench/peerstatus/run.sh [build-dir] [seconds]     (default build, 3 s per phase)
set -euo pipefail

BUILD=${1:-build}
SECONDS_PER_PHASE=${2:-3}
BENCH="$BUILD/bench/peerstatus/vl-peerstatus-bench"
[[ -x $BENCH ]] || { echo "build vl_peerstatus_bench first: $BENCH" >&2; exit 1; }
"$BENCH" "$SECONDS_PER_PHASE" 1000 8 2
