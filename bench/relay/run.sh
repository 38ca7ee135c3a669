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
PORT=4433
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
bench_init "$NSA" "$NSB" "$NSR"

bench_require iperf3 wg ip ping openssl
for b in "$WGDEV" "$RWGDEV" "$RELAY"; do [[ -x $b ]] || { echo "build it first: $b" >&2; exit 1; }; done

bench_netns "$NSA" "$NSB" "$NSR"
bench_veth "$NSA" up0 192.0.2.1/24 "$NSB" up1 192.0.2.2/24
bench_veth "$NSA" up2 203.0.113.1/24 "$NSR" up3 203.0.113.2/24
bench_veth "$NSB" up4 198.51.100.130/25 "$NSR" up5 198.51.100.129/25
bench_keys
head -c 32 /dev/urandom | base64 >"$TMP/token.key"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=vl-bench-relay \
  -addext "subjectAltName=IP:203.0.113.2,IP:198.51.100.129" -keyout "$TMP/relay.key" -out "$TMP/relay.pem" 2>/dev/null
export SSL_CERT_FILE=$TMP/relay.pem

ip netns exec "$NSR" "$RELAY" --listen "0.0.0.0:$PORT" --tls-cert "$TMP/relay.pem" --tls-key "$TMP/relay.key" \
  --token-key-file "$TMP/token.key" >"$TMP/relay.out" 2>"$TMP/relay.log" &
RPID=$!
PIDS+=("$RPID")
for _ in $(seq 100); do grep -q "relay url" "$TMP/relay.out" 2>/dev/null && break; sleep 0.05; done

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
  bench_wait_socks "$ifa" "$ifb"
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
  bench_iperf_server "$NSB"
  local c0 r0 t0
  c0=$(( $(cpu_ticks "$pa") + $(cpu_ticks "$pb") ))
  r0=$(cpu_ticks "$RPID")
  t0=$(date +%s.%N)
  local results=()
  for args in "-P 1" "-P 1 -R" "-P 4"; do
    # shellcheck disable=SC2086
    results+=("$(bench_iperf_mbps "$NSA" 198.51.100.2 "$DURATION" $args)")
    sleep 1  # the queues of a relayed path drain before the next run's control connection
  done
  local c1 r1 t1
  c1=$(( $(cpu_ticks "$pa") + $(cpu_ticks "$pb") ))
  r1=$(cpu_ticks "$RPID")
  t1=$(date +%s.%N)
  bench_iperf_server_stop
  local cpu rcpu
  cpu=$(bench_cpu_percent $((c1 - c0)) "$t0" "$t1")
  rcpu=$(bench_cpu_percent $((r1 - r0)) "$t0" "$t1")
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
