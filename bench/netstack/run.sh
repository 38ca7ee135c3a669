#!/usr/bin/env bash
# TCP throughput through user-space stack mode beside the host-TUN path, in
# the same run: two network namespaces joined by a veth pair (up0 192.0.2.1
# -- up1 192.0.2.2), our WireGuard device on a host TUN interface in ns a
# (tunnel 198.51.100.1) serving a file over HTTP, and in ns b either
#   host TUN:  our WireGuard device on a TUN interface, curl straight to it, or
#   stack:     our WireGuard device on the user-space stack, curl through its
#              SOCKS5 listener (127.0.0.1:1080).
# Prints the download rate of each (best of RUNS) and stack/host-TUN. Not a
# test. Needs root, curl, wireguard-tools and a build with vl_wgdev and
# vl_stackdev (a Release build for meaningful figures).
#
#   bash bench/netstack/run.sh [build-dir]      (SIZE_MB=file size, default 256; RUNS=3)
set -euo pipefail

BUILD=${1:-build}
WGDEV=$(realpath "$BUILD/testing/wgdev/vl-wgdev")
STACKDEV=$(realpath "$BUILD/testing/stackdev/vl-stackdev")
SIZE_MB=${SIZE_MB:-256}
RUNS=${RUNS:-3}
TAG=vn$((RANDOM % 9000 + 1000))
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

# ns a: host TUN + HTTP server, for both runs.
IFA=${TAG}t
ip netns exec "$NSA" "$WGDEV" "$IFA" >"$TMP/a.log" 2>&1 &
PIDS+=($!)
bench_wait_socks "$IFA"
ip netns exec "$NSA" wg set "$IFA" listen-port 51820 private-key "$TMP/a.key" \
  peer "$PUBB" allowed-ips 198.51.100.2/32 endpoint 192.0.2.2:51821
ip -n "$NSA" addr add 198.51.100.1/24 dev "$IFA"
ip -n "$NSA" link set "$IFA" up
ip netns exec "$NSA" "$STACKDEV" --http 198.51.100.1:8080 "$TMP/www" >"$TMP/http.log" 2>&1 &
PIDS+=($!)

# best_rate CURL-ARGS...: the best download rate of RUNS, in Mbit/s.
best_rate() {
  local best=0 r
  for _ in $(seq "$RUNS"); do
    r=$(ip netns exec "$NSB" curl -sS --fail --max-time 120 -o /dev/null -w '%{speed_download}' "$@")
    best=$(awk -v a="$best" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
  done
  awk -v b="$best" 'BEGIN { printf "%.0f", b * 8 / 1e6 }'
}

URL=http://198.51.100.1:8080/big.bin

# ns b, run 1: host TUN.
IFB=${TAG}h
ip netns exec "$NSB" "$WGDEV" "$IFB" >"$TMP/b-tun.log" 2>&1 &
PB=$!
PIDS+=("$PB")
bench_wait_socks "$IFB"
ip netns exec "$NSB" wg set "$IFB" listen-port 51821 private-key "$TMP/b.key" \
  peer "$PUBA" allowed-ips 198.51.100.0/24 endpoint 192.0.2.1:51820
ip -n "$NSB" addr add 198.51.100.2/24 dev "$IFB"
ip -n "$NSB" link set "$IFB" up
ip netns exec "$NSB" curl -sS --retry 20 --retry-connrefused --retry-delay 0 -o /dev/null "$URL.missing" 2>/dev/null || true
TUN=$(best_rate "$URL")
kill "$PB"
wait "$PB" 2>/dev/null || true

# ns b, run 2: the user-space stack behind its SOCKS5 listener.
IFS_=${TAG}s
ip netns exec "$NSB" "$STACKDEV" "$IFS_" --address 198.51.100.2/24 --socks 127.0.0.1:1080 >"$TMP/b-stack.log" 2>&1 &
PIDS+=($!)
bench_wait_socks "$IFS_"
ip netns exec "$NSB" wg set "$IFS_" listen-port 51821 private-key "$TMP/b.key" \
  peer "$PUBA" allowed-ips 198.51.100.0/24 endpoint 192.0.2.1:51820
for _ in $(seq 50); do
  ip netns exec "$NSB" curl -s --max-time 2 --socks5 127.0.0.1:1080 -o /dev/null "$URL.missing" && break
  sleep 0.1
done
STACK=$(best_rate --socks5 127.0.0.1:1080 "$URL")
# Round trip to the stack's own address (it answers pings): with the
# stack's fixed 64 KiB receive window, window / RTT bounds one connection.
RTT=$(ip netns exec "$NSA" ping -q -c 50 -i 0.01 198.51.100.2 | awk -F/ '/^rtt/ {print $5}')

printf '%-28s %10s\n' "path" "Mbit/s"
printf '%-28s %10s\n' "host TUN (kernel TCP)" "$TUN"
printf '%-28s %10s\n' "stack + SOCKS5" "$STACK"
awk -v s="$STACK" -v t="$TUN" 'BEGIN { printf "stack/host-TUN ratio: %.2f\n", (t > 0 ? s / t : 0) }'
echo "round trip to the stack: ${RTT} ms (64 KiB per round trip: $(awk -v r="$RTT" 'BEGIN { printf "%.0f", (r > 0 ? 65535 * 8 / (r / 1000) / 1e6 : 0) }') Mbit/s)"
