#!/usr/bin/env bash
# Relayed WireGuard: two of our devices whose only path is the test relay,
# over QUIC and then over WebSocket (TLS), beside the same two devices on the
# direct path, in one run. Throughput (iperf3), ping and CPU. Not a test.
# The quic and ws columns take the agent's relayed path (relay manager,
# relayed conn, relay proxy, the agent's bind); the bridge column carries
# WireGuard's datagrams straight over a QUIC frame connection, for comparison.
# Needs root, iperf3, wireguard-tools, openssl.
#
#   A (ns a) ──veth 192.0.2.1/.2── B (ns b)                     direct path
#   A ──veth 203.0.113.1/.2── R (ns r: vl-test-relay) ──veth 198.51.100.129/.130── B
#   tunnel 198.51.100.1 -- 198.51.100.2 (/25), MTU 1280 on every path
#
#   bash bench/relay/run.sh [build-dir]        (DURATION=seconds per iperf3 run, default 5;
#                                               ONLY="quic ws" to leave out the others, etc.)
set -euo pipefail

BUILD=${1:-build}
WGDEV=$(realpath "$BUILD/testing/wgdev/vl-wgdev")
RWGDEV=$(realpath "$BUILD/bench/relay/vl-relay-wgdev")
RELAY=$(realpath "$BUILD/testing/relayserver/vl-test-relay")
DURATION=${DURATION:-5}
TAG=vr$((RANDOM % 9000 + 1000))
NSA=${TAG}a
NSB=${TAG}b
NSR=${TAG}r
TMP=$(mktemp -d)
PIDS=()
PORT=4433

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  for n in "$NSA" "$NSB" "$NSR"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

for p in iperf3 wg ip ping openssl; do
  command -v "$p" >/dev/null || { echo "missing $p (run scripts/install-deps.sh)" >&2; exit 1; }
done
for b in "$WGDEV" "$RWGDEV" "$RELAY"; do [[ -x $b ]] || { echo "build it first: $b" >&2; exit 1; }; done

for n in "$NSA" "$NSB" "$NSR"; do ip netns add "$n"; ip -n "$n" link set lo up; done
veth() {  # veth NS1 NAME1 ADDR1 NS2 NAME2 ADDR2
  ip link add "${TAG}$2" type veth peer name "${TAG}$5"
  ip link set "${TAG}$2" netns "$1" name "$2"
  ip link set "${TAG}$5" netns "$4" name "$5"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$4" addr add "$6" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}
veth "$NSA" up0 192.0.2.1/24 "$NSB" up1 192.0.2.2/24
veth "$NSA" up2 203.0.113.1/24 "$NSR" up3 203.0.113.2/24
veth "$NSB" up4 198.51.100.130/25 "$NSR" up5 198.51.100.129/25

umask 077
wg genkey >"$TMP/a.key"
wg genkey >"$TMP/b.key"
PUBA=$(wg pubkey <"$TMP/a.key")
PUBB=$(wg pubkey <"$TMP/b.key")
head -c 32 /dev/urandom | base64 >"$TMP/token.key"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=vl-bench-relay \
  -addext "subjectAltName=IP:203.0.113.2,IP:198.51.100.129" -keyout "$TMP/relay.key" -out "$TMP/relay.pem" 2>/dev/null
export SSL_CERT_FILE=$TMP/relay.pem

ip netns exec "$NSR" "$RELAY" --listen "0.0.0.0:$PORT" --tls-cert "$TMP/relay.pem" --tls-key "$TMP/relay.key" \
  --token-key-file "$TMP/token.key" >"$TMP/relay.out" 2>"$TMP/relay.log" &
RPID=$!
PIDS+=("$RPID")
for _ in $(seq 100); do grep -q "relay url" "$TMP/relay.out" 2>/dev/null && break; sleep 0.05; done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# run NAME ENDPOINT_A ENDPOINT_B CMD_A... -- CMD_B... : one device per side, measured.
run() {
  local name=$1 epa=$2 epb=$3; shift 3
  local cmda=() cmdb=()
  while [[ $1 != -- ]]; do cmda+=("$1"); shift; done
  shift
  cmdb=("$@")
  local ifa=${TAG}${name:0:1}a ifb=${TAG}${name:0:1}b
  ip netns exec "$NSA" "${cmda[@]}" "$ifa" >"$TMP/$name.a.log" 2>&1 &
  local pa=$!
  ip netns exec "$NSB" "${cmdb[@]}" "$ifb" >"$TMP/$name.b.log" 2>&1 &
  local pb=$!
  PIDS+=("$pa" "$pb")
  for _ in $(seq 200); do
    [[ -S /run/wireguard/$ifa.sock && -S /run/wireguard/$ifb.sock ]] && break
    sleep 0.05
  done
  ip netns exec "$NSA" wg set "$ifa" listen-port 51820 private-key "$TMP/a.key" \
    peer "$PUBB" allowed-ips 198.51.100.2/32 endpoint "$epb"
  ip netns exec "$NSB" wg set "$ifb" listen-port 51821 private-key "$TMP/b.key" \
    peer "$PUBA" allowed-ips 198.51.100.1/32 endpoint "$epa"
  ip -n "$NSA" link set "$ifa" mtu 1280
  ip -n "$NSB" link set "$ifb" mtu 1280
  ip -n "$NSA" addr add 198.51.100.1/25 dev "$ifa"
  ip -n "$NSB" addr add 198.51.100.2/25 dev "$ifb"
  ip -n "$NSA" link set "$ifa" up
  ip -n "$NSB" link set "$ifb" up
  ip netns exec "$NSA" ping -q -c 5 -i 0.2 -W 2 198.51.100.2 >/dev/null || {
    echo "$name: no path (logs in $TMP)" >&2; cat "$TMP/$name.a.log" "$TMP/$name.b.log" >&2; exit 1; }

  local rtt
  rtt=$(ip netns exec "$NSA" ping -q -c 50 -i 0.02 198.51.100.2 | awk -F'/' '/rtt/ {print $5}')
  ip netns exec "$NSB" iperf3 -s -D -I "$TMP/iperf.pid" >/dev/null
  sleep 0.3
  local c0 r0 t0
  c0=$(( $(cpu_ticks "$pa") + $(cpu_ticks "$pb") ))
  r0=$(cpu_ticks "$RPID")
  t0=$(date +%s.%N)
  local results=()
  for args in "-P 1" "-P 1 -R" "-P 4"; do
    local bps
    # shellcheck disable=SC2086
    bps=$(ip netns exec "$NSA" iperf3 -c 198.51.100.2 -t "$DURATION" $args -J |
      python3 -c 'import json,sys
try:
    j = json.load(sys.stdin)
    print(j["end"]["sum_received"]["bits_per_second"])
except Exception:
    print("iperf3:", j.get("error", "no result") if isinstance(j, dict) else "no output", file=sys.stderr)
    print("nan")' || echo nan)
    results+=("$(awk -v b="$bps" 'BEGIN {printf "%.0f", b / 1e6}')")
    sleep 1  # the queues of a relayed path drain before the next run's control connection
  done
  local c1 r1 t1 hz
  c1=$(( $(cpu_ticks "$pa") + $(cpu_ticks "$pb") ))
  r1=$(cpu_ticks "$RPID")
  t1=$(date +%s.%N)
  kill "$(cat "$TMP/iperf.pid")" 2>/dev/null || true
  hz=$(getconf CLK_TCK)
  local cpu rcpu
  cpu=$(awk -v c=$((c1 - c0)) -v hz="$hz" -v t0="$t0" -v t1="$t1" 'BEGIN {printf "%.0f", 100 * c / hz / (t1 - t0)}')
  rcpu=$(awk -v c=$((r1 - r0)) -v hz="$hz" -v t0="$t0" -v t1="$t1" 'BEGIN {printf "%.0f", 100 * c / hz / (t1 - t0)}')
  kill "$pa" "$pb" 2>/dev/null || true
  wait "$pa" "$pb" 2>/dev/null || true
  grep -h "dropped" "$TMP/$name.a.log" "$TMP/$name.b.log" | sed "s/^/$name: /" >&2 || true
  echo "$name ${results[*]} $rtt $cpu $rcpu"
}

relay_args() {  # relay_args PATH TRANSPORT SELF PEER RELAYHOST PEER_TUNNEL_ADDR
  echo "$RWGDEV --path $1 --relay rels://$5:$PORT --transport $2 --self $3 --peer $4 --token-key-file $TMP/token.key" \
    "--peer-addr $6"
}

# On the agent's path each side reaches the other at the relay proxy's
# loopback endpoint that the other's tunnel address gives.
EPA=127.1.100.1:51820
EPB=127.1.100.2:51821
ONLY=${ONLY:-direct quic ws bridge}
none="nan nan nan nan nan nan"
direct="direct $none"; quic="quic $none"; ws="ws $none"; bridge="bridge $none"
[[ $ONLY == *direct* ]] && direct=$(run direct 192.0.2.1:51820 192.0.2.2:51821 "$WGDEV" -- "$WGDEV")
# shellcheck disable=SC2046
[[ $ONLY == *quic* ]] && quic=$(run quic "$EPA" "$EPB" \
  $(relay_args agent quic bench-a bench-b 203.0.113.2 198.51.100.2:51821) -- \
  $(relay_args agent quic bench-b bench-a 198.51.100.129 198.51.100.1:51820))
# shellcheck disable=SC2046
[[ $ONLY == *ws* ]] && ws=$(run ws "$EPA" "$EPB" \
  $(relay_args agent ws bench-a bench-b 203.0.113.2 198.51.100.2:51821) -- \
  $(relay_args agent ws bench-b bench-a 198.51.100.129 198.51.100.1:51820))
# shellcheck disable=SC2046
[[ $ONLY == *bridge* ]] && bridge=$(run bridge 192.0.2.99:1 192.0.2.99:1 \
  $(relay_args bridge quic bench-a bench-b 203.0.113.2 -) -- \
  $(relay_args bridge quic bench-b bench-a 198.51.100.129 -))

kill "$RPID" && wait "$RPID" 2>/dev/null || true
grep -h "dropped" "$TMP/relay.log" >&2 || true

python3 - "$direct" "$quic" "$ws" "$bridge" "$DURATION" <<'PY'
import os
import sys
names = ["TCP 1 stream a->b (Mbit/s)", "TCP 1 stream b->a (Mbit/s)", "TCP 4 streams a->b (Mbit/s)",
         "ping rtt avg (ms)", "CPU of both devices (%)", "CPU of the relay (%)"]
cols = [[float(x) for x in a.split()[1:]] for a in sys.argv[1:5]]
print(f"Relayed WireGuard, {sys.argv[5]} s per iperf3 run, {os.cpu_count()} cores, MTU 1280; "
      "quic and ws: the agent's relayed path; bridge: WireGuard straight over a QUIC frame conn; "
      "ratio = relayed / direct")
print(f"{'measure':30} {'direct':>9} {'quic':>9} {'ws':>9} {'bridge':>9} {'quic/dir':>9} {'ws/dir':>8} {'brg/dir':>8}")
def ratio(a, b):
    return a / b if b else float("nan")
for n, d, q, w, b in zip(names, *cols):
    print(f"{n:30} {d:9.2f} {q:9.2f} {w:9.2f} {b:9.2f} {ratio(q, d):9.2f} {ratio(w, d):8.2f} {ratio(b, d):8.2f}")
PY
