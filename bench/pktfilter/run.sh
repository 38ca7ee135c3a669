#!/usr/bin/env bash
# Packet filter throughput: packets per second through FilterInbound for an
# established flow's reply and for a packet no rule accepts, beside a bare
# decode of the same packet, in one run on one core; then the heap the filter
# holds under a SYN flood from one peer (50,000 a second for 30 simulated
# seconds, then 90 s of silence). Not a test; needs no root. Build an
# optimised tree first, e.g.
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-rel vl_pktfilter_bench vl_synflood_bench
#
#   bash bench/pktfilter/run.sh [build-dir]     (default build)
set -euo pipefail

BUILD=${1:-build}
BENCH="$BUILD/bench/pktfilter/vl-pktfilter-bench"
FLOOD="$BUILD/bench/pktfilter/vl-synflood-bench"
[[ -x $BENCH ]] || { echo "build vl_pktfilter_bench first: $BENCH" >&2; exit 1; }
[[ -x $FLOOD ]] || { echo "build vl_synflood_bench first: $FLOOD" >&2; exit 1; }
taskset -c 0 "$BENCH" --benchmark_counters_tabular=true
taskset -c 0 "$FLOOD" --rate 50000 --seconds 30
