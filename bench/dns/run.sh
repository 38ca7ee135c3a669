#!/usr/bin/env bash
# DNS: queries per second answered from the peer zone by our socket listener
# beside dnsmasq answering the same records, and the latency a forwarded
# query adds, in one run. Not a test; needs dnsmasq, no namespaces. Build an
# optimised tree first, e.g.
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-rel vl_dns_bench
#
#   bash bench/dns/run.sh [build-dir] [vl-dns-bench options]     (default build)
set -euo pipefail

BUILD=${1:-build}
shift || true
BENCH="$BUILD/bench/dns/vl-dns-bench"
[[ -x $BENCH ]] || { echo "build vl_dns_bench first: $BENCH" >&2; exit 1; }
command -v dnsmasq >/dev/null || { echo "missing dnsmasq (run scripts/install-deps.sh)" >&2; exit 1; }
"$BENCH" "$@"
