#!/usr/bin/env bash
# The handshake path under a flood: our device (vl-wgdev) beside
# wireguard-go in the same run, each on both ends of a veth pair between two
# network namespaces (client a: 192.0.2.1, target b: 192.0.2.2; tunnel
# 198.51.100.1 -- 198.51.100.2). The flood comes from a second address on
# a's side (192.0.2.3), so the client's own address is not rate-limited.
# Not a test. Needs root, wireguard-go, wireguard-tools, ping.
#
#   1. cookie replies per second under a flood of initiations with a valid
#      mac1 (RATE per second, default 500000) for FLOOD_SECONDS (default 15);
#   2. during that flood, after 2 s, the time a fresh handshake of the
#      legitimate client takes (first ping answered through the tunnel);
#   3. the same time under a flood of initiations with an invalid mac1
#      (BAD_RATE, default 50000).
#
#   bash bench/wgflood/run.sh [build-dir]   (WGDEV=path to another vl-wgdev, e.g. an older build;
#                                            RUNS=n repeats each measure and prints every run)
set -euo pipefail

BUILD=${1:-build}
WGDEV=$(realpath "${WGDEV:-$BUILD/testing/wgdev/vl-wgdev}")
FLOOD=$(realpath "$BUILD/bench/wgflood/vl-wg-flood")
RATE=${RATE:-500000}
BAD_RATE=${BAD_RATE:-50000}
SECONDS_FLOOD=${FLOOD_SECONDS:-15}
RUNS=${RUNS:-1}
TAG=vf$((RANDOM % 9000 + 1000))
NSA=${TAG}a
NSB=${TAG}b
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
bench_init "$NSA" "$NSB"

bench_require wireguard-go wg ip ping od base64
for b in "$WGDEV" "$FLOOD"; do [[ -x $b ]] || { echo "build it first: $b" >&2; exit 1; }; done

bench_netns "$NSA" "$NSB"
bench_veth "$NSA" up0 192.0.2.1/24 "$NSB" up1 192.0.2.2/24
ip -n "$NSA" addr add 192.0.2.3/24 dev up0
bench_keys
KEYB_HEX=$(echo "$PUBB" | base64 -d | od -An -tx1 | tr -d ' \n')

# start NAME IFACE CMD... : both ends up and configured, no handshake yet.
start() {
  local name=$1 ifa=$2; shift 2
  local ifb=${ifa}b
  ip netns exec "$NSA" "$@" "$ifa" >>"$TMP/$name.a.log" 2>&1 &
  PA=$!
  ip netns exec "$NSB" "$@" "$ifb" >>"$TMP/$name.b.log" 2>&1 &
  PB=$!
  PIDS+=("$PA" "$PB")
  bench_wait_socks "$ifa" "$ifb"
  ip netns exec "$NSA" wg set "$ifa" listen-port 51820 private-key "$TMP/a.key" \
    peer "$PUBB" allowed-ips 198.51.100.2/32 endpoint 192.0.2.2:51821
  ip netns exec "$NSB" wg set "$ifb" listen-port 51821 private-key "$TMP/b.key" \
    peer "$PUBA" allowed-ips 198.51.100.1/32
  ip -n "$NSA" addr add 198.51.100.1/24 dev "$ifa"
  ip -n "$NSB" addr add 198.51.100.2/24 dev "$ifb"
  ip -n "$NSA" link set "$ifa" up
  ip -n "$NSB" link set "$ifb" up
}

stop() {
  kill "$PA" "$PB" 2>/dev/null || true
  wait "$PA" "$PB" 2>/dev/null || true
  for _ in $(seq 100); do [[ -S /run/wireguard/$1.sock || -S /run/wireguard/${1}b.sock ]] || break; sleep 0.05; done
}

# handshake_time : seconds until the first ping through the tunnel is
# answered (a ping every 20 ms; the first starts the handshake), or 30.
handshake_time() {
  local t0 t1
  t0=$(date +%s.%N)
  if ip netns exec "$NSA" ping -q -n -i 0.02 -c 1 -w 30 198.51.100.2 >/dev/null 2>&1; then
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}'
  else
    echo 30
  fi
}

# measure NAME IFACE CMD... : prints "cookies/s handshake-s bad-mac1-handshake-s".
measure() {
  local name=$1 ifa=$2; shift 2
  local out hs bad
  start "$name" "$ifa" "$@"
  ip netns exec "$NSA" "$FLOOD" --target 192.0.2.2:51821 --key "$KEYB_HEX" --kind init --rate "$RATE" \
    --seconds "$SECONDS_FLOOD" --from 192.0.2.3 >"$TMP/flood.out" 2>&1 &
  local pf=$!
  PIDS+=("$pf")
  sleep 2
  hs=$(handshake_time)
  wait "$pf" || true
  out=$(cat "$TMP/flood.out")
  echo "$name init flood: $out handshake_s=$hs" >&2
  stop "$ifa"

  start "$name" "$ifa" "$@"
  ip netns exec "$NSA" "$FLOOD" --target 192.0.2.2:51821 --key "$KEYB_HEX" --kind bad-mac1 --rate "$BAD_RATE" \
    --seconds 8 --from 192.0.2.3 >"$TMP/flood.out" 2>&1 &
  pf=$!
  PIDS+=("$pf")
  sleep 2
  bad=$(handshake_time)
  wait "$pf" || true
  echo "$name bad-mac1 flood: $(cat "$TMP/flood.out") handshake_s=$bad" >&2
  stop "$ifa"
  local cps
  cps=$(sed -n 's/.*cookie_replies_per_s=\([0-9.]*\).*/\1/p' <<<"$out")
  echo "${cps:-0} $hs $bad"
}

results=()
for run in $(seq "$RUNS"); do
  ours=$(measure ours "${TAG}o" "$WGDEV")
  theirs=$(measure wggo "${TAG}g" wireguard-go -f)
  results+=("$run $ours $theirs")
done

python3 - "$RATE" "$BAD_RATE" "$SECONDS_FLOOD" "${results[@]}" <<'PY'
import os
import sys
rate, bad, secs = sys.argv[1:4]
print(f"WireGuard handshake flood, {os.cpu_count()} cores; initiation flood {rate}/s for {secs} s, "
      f"invalid-mac1 flood {bad}/s; ours vs wireguard-go in the same run")
print(f"{'run':>3} {'measure':44} {'ours':>10} {'wg-go':>10} {'ratio/diff':>11}")
for r in sys.argv[4:]:
    f = r.split()
    n, o, g = f[0], [float(x) for x in f[1:4]], [float(x) for x in f[4:7]]
    print(f"{n:>3} {'cookie replies per second':44} {o[0]:10.0f} {g[0]:10.0f} {o[0] / g[0] if g[0] else float('nan'):10.2f}x")
    print(f"{n:>3} {'fresh handshake under initiation flood (s)':44} {o[1]:10.3f} {g[1]:10.3f} {o[1] - g[1]:+10.3f}s")
    print(f"{n:>3} {'fresh handshake under invalid-mac1 flood (s)':44} {o[2]:10.3f} {g[2]:10.3f} {o[2] - g[2]:+10.3f}s")
PY
