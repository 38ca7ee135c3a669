#!/usr/bin/env bash
# Configuring a device with many peers: one change per peer (as the agent
# makes them) against one set of all of them, in the same run, and one full
# get at that size. Not a test; needs no root. Build an optimised tree first, e.g.
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-rel vl_wgconfig_bench
#
#   bash bench/wgconfig/run.sh [build-dir] [peers]     (default build, 4000 peers)
set -euo pipefail

BUILD=${1:-build}
PEERS=${2:-4000}
BENCH="$BUILD/bench/wgconfig/vl-wgconfig-bench"
[[ -x $BENCH ]] || { echo "build vl_wgconfig_bench first: $BENCH" >&2; exit 1; }
"$BENCH" "$PEERS"
