#!/usr/bin/env bash
# One TCP connection through the host forwarder beside the same connection
# to a host-TUN device, rounds interleaved in one run: two network
# namespaces joined by a veth pair (up0 192.0.2.1 -- up1 192.0.2.2). In ns a
# an iperf3 server on every address and two of our WireGuard devices side
# by side:
#   host TUN:   on a TUN interface, tunnel address 198.51.100.1 (kernel TCP
#               end to end);
#   forwarder:  on the user-space stack with the host forwarder
#               (vl-stackdev --forward), tunnel address 198.51.100.3, which
#               the forwarder takes to 127.0.0.1.
# In ns b our WireGuard device on a TUN interface (198.51.100.2) has both as
# peers and runs the iperf3 client: a download (-R, the server sends) and an
# upload through each path per round. Prints each path's median Mbit/s with
# the spread, and the median of the per-round ratios forwarder/host-TUN. Not
# a test. Needs root, iperf3, wireguard-tools and a build with vl_wgdev and
# vl_stackdev (an optimised build for meaningful figures).
#
# With BASE=other-build-dir a third device in ns a runs that build's
# forwarder (tunnel address 198.51.100.4), measured in the same rounds, so
# that a change is compared with the build before it; the last column is
# then the median of the per-round ratios forwarder/base forwarder.
#
#   bash bench/hostfwd/run.sh [build-dir]      (ROUNDS=5, SECONDS_=5 per iperf3 run, BASE=)
set -euo pipefail

BUILD=${1:-build}
WGDEV=$(realpath "$BUILD/testing/wgdev/vl-wgdev")
STACKDEV=$(realpath "$BUILD/testing/stackdev/vl-stackdev")
BASE_STACKDEV=
[[ -n ${BASE:-} ]] && BASE_STACKDEV=$(realpath "$BASE/testing/stackdev/vl-stackdev")
ROUNDS=${ROUNDS:-5}
SECS=${SECONDS_:-5}
TAG=hf$((RANDOM % 9000 + 1000))
NSA=${TAG}a
NSB=${TAG}b
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
bench_init "$NSA" "$NSB"

bench_require iperf3 wg ip python3
[[ -x $WGDEV && -x $STACKDEV ]] || { echo "build vl_wgdev and vl_stackdev first in $BUILD" >&2; exit 1; }
[[ -z $BASE_STACKDEV || -x $BASE_STACKDEV ]] || { echo "build vl_stackdev first in $BASE" >&2; exit 1; }

bench_netns "$NSA" "$NSB"
bench_veth "$NSA" up0 192.0.2.1/24 "$NSB" up1 192.0.2.2/24
bench_keys
wg genkey >"$TMP/c.key"
PUBC=$(wg pubkey <"$TMP/c.key")
wg genkey >"$TMP/d.key"
PUBD=$(wg pubkey <"$TMP/d.key")

# ns b: host TUN with both devices of ns a as peers.
IFB=${TAG}b
ip netns exec "$NSB" "$WGDEV" "$IFB" >"$TMP/b.log" 2>&1 &
PIDS+=($!)
# ns a: host TUN.
IFA=${TAG}t
ip netns exec "$NSA" "$WGDEV" "$IFA" >"$TMP/a-tun.log" 2>&1 &
PIDS+=($!)
# ns a: the user-space stack with the forwarder.
IFS_=${TAG}s
ip netns exec "$NSA" "$STACKDEV" "$IFS_" --address 198.51.100.3/24 --socks 127.0.0.1:1080 --forward \
  >"$TMP/a-fwd.log" 2>&1 &
PIDS+=($!)
FWD_PID=$!
bench_wait_socks "$IFB" "$IFA" "$IFS_"
# ns a: the base build's forwarder, when asked for.
IFD=${TAG}d
ADDRS=(198.51.100.1 198.51.100.3)
if [[ -n $BASE_STACKDEV ]]; then
  ip netns exec "$NSA" "$BASE_STACKDEV" "$IFD" --address 198.51.100.4/24 --socks 127.0.0.1:1081 --forward \
    >"$TMP/a-base.log" 2>&1 &
  PIDS+=($!)
  BASE_PID=$!
  bench_wait_socks "$IFD"
  ip netns exec "$NSA" wg set "$IFD" listen-port 51823 private-key "$TMP/d.key" \
    peer "$PUBB" allowed-ips 198.51.100.2/32 endpoint 192.0.2.2:51821
  ADDRS+=(198.51.100.4)
fi

ip netns exec "$NSB" wg set "$IFB" listen-port 51821 private-key "$TMP/b.key" \
  peer "$PUBA" allowed-ips 198.51.100.1/32 endpoint 192.0.2.1:51820 \
  peer "$PUBC" allowed-ips 198.51.100.3/32 endpoint 192.0.2.1:51822
[[ -z $BASE_STACKDEV ]] || ip netns exec "$NSB" wg set "$IFB" peer "$PUBD" allowed-ips 198.51.100.4/32 endpoint 192.0.2.1:51823
ip -n "$NSB" addr add 198.51.100.2/24 dev "$IFB"
ip -n "$NSB" link set "$IFB" up
ip netns exec "$NSA" wg set "$IFA" listen-port 51820 private-key "$TMP/a.key" \
  peer "$PUBB" allowed-ips 198.51.100.2/32 endpoint 192.0.2.2:51821
ip -n "$NSA" addr add 198.51.100.1/24 dev "$IFA"
ip -n "$NSA" link set "$IFA" up
ip netns exec "$NSA" wg set "$IFS_" listen-port 51822 private-key "$TMP/c.key" \
  peer "$PUBB" allowed-ips 198.51.100.2/32 endpoint 192.0.2.2:51821
bench_iperf_server "$NSA"
trap 'bench_iperf_server_stop; bench_cleanup' EXIT

for addr in "${ADDRS[@]}"; do
  ip netns exec "$NSB" ping -q -c 1 -W 1 -w 10 "$addr" >/dev/null || { echo "no answer from $addr" >&2; exit 1; }
done

: >"$TMP/results"
for ((round = 1; round <= ROUNDS; round++)); do
  for dir in down up; do
    args=()
    [[ $dir == down ]] && args=(-R)
    tun=$(bench_iperf_mbps "$NSB" 198.51.100.1 "$SECS" "${args[@]}")
    # The base goes first in even rounds, so that neither build always
    # follows the other. Each forwarder's CPU time (ticks) is read around
    # its own run.
    base=nan base_ticks=0
    run_base() {
      local t0
      t0=$(cpu_ticks "$BASE_PID")
      base=$(bench_iperf_mbps "$NSB" 198.51.100.4 "$SECS" "${args[@]}")
      base_ticks=$(($(cpu_ticks "$BASE_PID") - t0))
    }
    if [[ -n $BASE_STACKDEV ]] && ((round % 2 == 0)); then run_base; fi
    t0=$(cpu_ticks "$FWD_PID")
    fwd=$(bench_iperf_mbps "$NSB" 198.51.100.3 "$SECS" "${args[@]}")
    fwd_ticks=$(($(cpu_ticks "$FWD_PID") - t0))
    if [[ -n $BASE_STACKDEV ]] && ((round % 2 == 1)); then run_base; fi
    echo "$dir $tun $fwd $base $fwd_ticks $base_ticks" >>"$TMP/results"
    echo "round $round $dir: host TUN $tun, forwarder $fwd, base forwarder $base Mbit/s" >&2
  done
done
RTT=$(ip netns exec "$NSB" ping -q -c 50 -i 0.01 198.51.100.3 | awk -F/ '/^rtt/ {print $5}')

python3 - "$TMP/results" "$ROUNDS" "$SECS" "$RTT" "$(getconf CLK_TCK)" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
print(f"One TCP connection, {sys.argv[2]} interleaved round(s) of {sys.argv[3]} s per path and direction; "
      "Mbit/s median (min-max)")
with_base = any(r[3] != "nan" for r in rows)
head = f"{'direction':<10} {'host TUN':>22} {'host forwarder':>22} {'ratio':>16}"
if with_base:
    head += f" {'base forwarder':>22} {'base ratio':>16} {'new/base':>16}"
print(head)
cell = lambda v: f"{statistics.median(v):.0f} ({min(v):.0f}-{max(v):.0f})" if v else "-"
rcell = lambda r: f"{statistics.median(r):.2f} ({min(r):.2f}-{max(r):.2f})" if r else "-"
for d in ("down", "up"):
    got = [r for r in rows if r[0] == d]
    tun = [float(r[1]) for r in got]
    fwd = [float(r[2]) for r in got]
    line = f"{d:<10} {cell(tun):>22} {cell(fwd):>22} {rcell([f / t for f, t in zip(fwd, tun) if t > 0]):>16}"
    if with_base:
        base = [float(r[3]) for r in got]
        line += f" {cell(base):>22} {rcell([b / t for b, t in zip(base, tun) if t > 0]):>16}"
        line += f" {rcell([f / b for f, b in zip(fwd, base) if b > 0]):>16}"
    print(line)
# The forwarder process's CPU time per Gbit moved (core-milliseconds), the
# median of the rounds: less load-dependent than the rates.
hz, secs = float(sys.argv[5]), float(sys.argv[3])
cost = lambda ticks, mbps: [1000 * t / hz / (m * secs / 1000) for t, m in zip(ticks, mbps) if m > 0]
for d in ("down", "up"):
    got = [r for r in rows if r[0] == d]
    line = f"forwarder CPU {d}: {cell(cost([float(r[4]) for r in got], [float(r[2]) for r in got]))} core-ms per Gbit"
    if with_base:
        line += f", base {cell(cost([float(r[5]) for r in got], [float(r[3]) for r in got]))}"
    print(line)
print(f"round trip to the forwarder's device: {sys.argv[4]} ms")
EOF
