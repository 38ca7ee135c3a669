#!/usr/bin/env bash
# Packet filter throughput: packets per second through FilterInbound for an
# established flow's reply and for a packet no rule accepts, beside a bare
# decode of the same packet, in one run on one core. Not a test; needs no
# root. Build an optimised tree first, e.g.
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-rel vl_pktfilter_bench
#
#   bash bench/pktfilter/run.sh [build-dir]     (default build)
set -euo pipefail

BUILD=${1:-build}
BENCH="$BUILD/bench/pktfilter/vl-pktfilter-bench"
[[ -x $BENCH ]] || { echo "build vl_pktfilter_bench first: $BENCH" >&2; exit 1; }
taskset -c 0 "$BENCH" --benchmark_counters_tabular=true
