#!/usr/bin/env bash
# One TCP stream through the host forwarder beside the same stream to a
# host-TUN device, in the same run: two network namespaces joined by a veth
# pair (up0 192.0.2.1 -- up1 192.0.2.2); in ns b our WireGuard device on a
# TUN interface (tunnel 198.51.100.2) downloads a file with curl from
# 198.51.100.1:8080, which in ns a is either
#   host TUN:   our WireGuard device on a TUN interface, the HTTP server on
#               the tunnel address (kernel TCP end to end), or
#   forwarder:  our WireGuard device on the user-space stack with the host
#               forwarder (vl-stackdev --forward), the HTTP server on
#               127.0.0.1 (the forwarder takes the tunnel address there).
# Prints the download rate of each (best of RUNS), forwarder/host-TUN, and
# the window bound of one forwarded connection. Not a test. Needs root,
# curl, wireguard-tools and a build with vl_wgdev and vl_stackdev (a Release
# build for meaningful figures).
#
#   bash bench/hostfwd/run.sh [build-dir]      (SIZE_MB=file size, default 256; RUNS=3)
set -euo pipefail

BUILD=${1:-build}
WGDEV=$(realpath "$BUILD/testing/wgdev/vl-wgdev")
STACKDEV=$(realpath "$BUILD/testing/stackdev/vl-stackdev")
SIZE_MB=${SIZE_MB:-256}
RUNS=${RUNS:-3}
TAG=hf$((RANDOM % 9000 + 1000))
NSA=${TAG}a
NSB=${TAG}b
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
bench_init "$NSA" "$NSB"

bench_require curl wg ip
[[ -x $WGDEV && -x $STACKDEV ]] || { echo "build vl_wgdev and vl_stackdev first in $BUILD" >&2; exit 1; }

bench_netns "$NSA" "$NSB"
bench_veth "$NSA" up0 192.0.2.1/24 "$NSB" up1 192.0.2.2/24
bench_keys
mkdir "$TMP/www"
head -c "$((SIZE_MB << 20))" /dev/urandom >"$TMP/www/big.bin"

# ns b: host TUN, for both runs.
IFB=${TAG}b
ip netns exec "$NSB" "$WGDEV" "$IFB" >"$TMP/b.log" 2>&1 &
PIDS+=($!)
bench_wait_socks "$IFB"
ip netns exec "$NSB" wg set "$IFB" listen-port 51821 private-key "$TMP/b.key" \
  peer "$PUBA" allowed-ips 198.51.100.1/32 endpoint 192.0.2.1:51820
ip -n "$NSB" addr add 198.51.100.2/24 dev "$IFB"
ip -n "$NSB" link set "$IFB" up

URL=http://198.51.100.1:8080/big.bin

# best_rate: the best download rate of RUNS, in Mbit/s.
best_rate() {
  local best=0 r
  for _ in $(seq "$RUNS"); do
    r=$(ip netns exec "$NSB" curl -sS --fail --max-time 300 -o /dev/null -w '%{speed_download}' "$URL")
    best=$(awk -v a="$best" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
  done
  awk -v b="$best" 'BEGIN { printf "%.0f", b * 8 / 1e6 }'
}

wait_http() {
  for _ in $(seq 100); do
    ip netns exec "$NSB" curl -s --max-time 2 -o /dev/null "$URL.missing" && return 0
    sleep 0.1
  done
  echo "the server in ns a does not answer" >&2
  exit 1
}

# ns a, run 1: host TUN, server on the tunnel address.
IFA=${TAG}t
ip netns exec "$NSA" "$WGDEV" "$IFA" >"$TMP/a-tun.log" 2>&1 &
PA=$!
PIDS+=("$PA")
bench_wait_socks "$IFA"
ip netns exec "$NSA" wg set "$IFA" listen-port 51820 private-key "$TMP/a.key" \
  peer "$PUBB" allowed-ips 198.51.100.2/32 endpoint 192.0.2.2:51821
ip -n "$NSA" addr add 198.51.100.1/24 dev "$IFA"
ip -n "$NSA" link set "$IFA" up
ip netns exec "$NSA" "$STACKDEV" --http 198.51.100.1:8080 "$TMP/www" >"$TMP/http-tun.log" 2>&1 &
PH=$!
PIDS+=("$PH")
wait_http
TUN=$(best_rate)
kill "$PH" "$PA"
wait "$PH" "$PA" 2>/dev/null || true

# ns a, run 2: the user-space stack with the forwarder, server on loopback.
IFS_=${TAG}s
ip netns exec "$NSA" "$STACKDEV" "$IFS_" --address 198.51.100.1/24 --socks 127.0.0.1:1080 --forward \
  >"$TMP/a-fwd.log" 2>&1 &
PIDS+=($!)
bench_wait_socks "$IFS_"
ip netns exec "$NSA" wg set "$IFS_" listen-port 51820 private-key "$TMP/a.key" \
  peer "$PUBB" allowed-ips 198.51.100.2/32 endpoint 192.0.2.2:51821
ip netns exec "$NSA" "$STACKDEV" --http 127.0.0.1:8080 "$TMP/www" >"$TMP/http-fwd.log" 2>&1 &
PIDS+=($!)
wait_http
FWD=$(best_rate)
RTT=$(ip netns exec "$NSB" ping -q -c 50 -i 0.01 198.51.100.1 | awk -F/ '/^rtt/ {print $5}')

printf '%-32s %10s\n' "path" "Mbit/s"
printf '%-32s %10s\n' "host TUN (kernel TCP)" "$TUN"
printf '%-32s %10s\n' "host forwarder (user-space stack)" "$FWD"
awk -v s="$FWD" -v t="$TUN" 'BEGIN { printf "forwarder/host-TUN ratio: %.2f\n", (t > 0 ? s / t : 0) }'
echo "round trip to the forwarder's device: ${RTT} ms; the stack's 64 KiB window bounds one connection to" \
  "$(awk -v r="$RTT" 'BEGIN { printf "%.0f", (r > 0 ? 65535 * 8 / (r / 1000) / 1e6 : 0) }') Mbit/s"
