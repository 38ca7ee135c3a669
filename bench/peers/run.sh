#!/usr/bin/env bash
# Configuration cost with many peers: `wg setconf` of N peers (one allowed IP
# and an endpoint each) on a fresh device, our vl-wgdev and wireguard-go in
# the same run, in a network namespace of its own. Prints milliseconds per
# setconf and our/theirs ratios. Not a test. Needs root, wireguard-go and
# wireguard-tools.
#
#   bash bench/peers/run.sh [build-dir]      (COUNTS="1000 10000" by default; ROUNDS=3, the best is kept)
set -euo pipefail

BUILD=${1:-build}
WGDEV=$(realpath "$BUILD/testing/wgdev/vl-wgdev")
COUNTS=${COUNTS:-"1000 10000"}
ROUNDS=${ROUNDS:-3}
TAG=vp$((RANDOM % 9000 + 1000))
NS=${TAG}n
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
bench_init "$NS"

bench_require wireguard-go wg ip python3
[[ -x $WGDEV ]] || { echo "build vl_wgdev first: $WGDEV" >&2; exit 1; }

bench_netns "$NS"

# Configuration files: N random peer keys (any 32 bytes are a key to both
# implementations), 10.(i/65536).(i/256).(i%256)/32, an endpoint each.
umask 077
PRIV=$(wg genkey)
for n in $COUNTS; do
  python3 - "$n" "$PRIV" >"$TMP/peers$n.conf" <<'PY'
import base64, os, sys
n, priv = int(sys.argv[1]), sys.argv[2]
print(f"[Interface]\nPrivateKey = {priv}\nListenPort = 51820\n")
for i in range(n):
    key = base64.b64encode(os.urandom(32)).decode()
    a, b, c = (i >> 16) & 255, (i >> 8) & 255, i & 255
    print(f"[Peer]\nPublicKey = {key}\nAllowedIPs = 10.{a}.{b}.{c}/32\nEndpoint = 192.0.2.{1 + i % 250}:{1024 + i % 60000}\n")
PY
done
printf '[Interface]\nPrivateKey = %s\nListenPort = 51820\n' "$PRIV" >"$TMP/empty.conf"

# setconf_ms IFACE FILE: wall time of one `wg setconf` in milliseconds.
setconf_ms() {
  local t0 t1
  t0=$(date +%s%N)
  ip netns exec "$NS" wg setconf "$1" "$2"
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}

# run_impl NAME IFACE CMD...: per count, the best of ROUNDS setconfs onto an
# emptied device, and of the same setconf again onto the device that holds
# those peers (every peer replaced).
run_impl() {
  local name=$1 ifa=$2; shift 2
  ip netns exec "$NS" "$@" "$ifa" >"$TMP/$name.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  for _ in $(seq 100); do
    [[ -S /run/wireguard/$ifa.sock ]] && break
    sleep 0.05
  done
  local out=("$name")
  for n in $COUNTS; do
    local fresh= again=
    for _ in $(seq "$ROUNDS"); do
      setconf_ms "$ifa" "$TMP/empty.conf" >/dev/null
      local ms ms2 got
      ms=$(setconf_ms "$ifa" "$TMP/peers$n.conf")
      ms2=$(setconf_ms "$ifa" "$TMP/peers$n.conf")
      got=$(ip netns exec "$NS" wg show "$ifa" peers | wc -l)
      [[ $got == "$n" ]] || { echo "$name: $got peers after setconf of $n" >&2; exit 1; }
      [[ -z $fresh || $ms -lt $fresh ]] && fresh=$ms
      [[ -z $again || $ms2 -lt $again ]] && again=$ms2
    done
    out+=("$fresh" "$again")
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "${out[*]}"
}

ours=$(run_impl ours "${TAG}o" "$WGDEV")
theirs=$(run_impl wggo "${TAG}g" wireguard-go -f)

python3 - "$ours" "$theirs" "$COUNTS" "$ROUNDS" <<'PY'
import os
import sys
ours = [float(x) for x in sys.argv[1].split()[1:]]
theirs = [float(x) for x in sys.argv[2].split()[1:]]
counts = sys.argv[3].split()
print(f"wg setconf of N peers, best of {sys.argv[4]}, {os.cpu_count()} cores; ratio = ours / wireguard-go; "
      "'again' = the same setconf onto the device holding those peers")
print(f"{'peers':>8} {'':6} {'ours (ms)':>10} {'wg-go (ms)':>11} {'ratio':>7}")
for i, n in enumerate(counts):
    for j, what in enumerate(["fresh", "again"]):
        a, b = ours[2 * i + j], theirs[2 * i + j]
        print(f"{n:>8} {what:6} {a:10.0f} {b:11.0f} {a / b if b else float('nan'):7.2f}")
PY
