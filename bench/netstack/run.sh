#!/usr/bin/env bash
# One TCP connection through user-space stack mode's SOCKS5 listener beside
# the same connection over a host TUN, rounds interleaved in one run: two
# network namespaces joined by a veth pair (up0 192.0.2.1 -- up1 192.0.2.2),
# our WireGuard device on a host TUN interface in ns a (tunnel 198.51.100.1)
# with a TCP source that sends SIZE_MB to each client, and in ns b two of our
# WireGuard devices side by side, both peers of ns a's:
#   host TUN:  on a TUN interface (198.51.100.2), the client connects
#              straight to the source;
#   stack:     on the user-space stack (198.51.100.4), the client connects
#              through its SOCKS5 listener (127.0.0.1:1080).
# The source and the client are a few lines of Python rather than iperf3,
# which cannot go through SOCKS5: the same client on both paths. Prints each
# path's median download rate with the spread, and the median of the
# per-round ratios stack/host-TUN. Not a test. Needs root, python3,
# wireguard-tools and a build with vl_wgdev and vl_stackdev (an optimised
# build for meaningful figures).
#
#   bash bench/netstack/run.sh [build-dir]      (SIZE_MB=MiB per download, default 512; ROUNDS=5)
set -euo pipefail

BUILD=${1:-build}
WGDEV=$(realpath "$BUILD/testing/wgdev/vl-wgdev")
STACKDEV=$(realpath "$BUILD/testing/stackdev/vl-stackdev")
SIZE_MB=${SIZE_MB:-512}
ROUNDS=${ROUNDS:-5}
TAG=vn$((RANDOM % 9000 + 1000))
NSA=${TAG}a
NSB=${TAG}b
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
bench_init "$NSA" "$NSB"

bench_require wg ip python3
[[ -x $WGDEV && -x $STACKDEV ]] || { echo "build vl_wgdev and vl_stackdev first in $BUILD" >&2; exit 1; }

bench_netns "$NSA" "$NSB"
bench_veth "$NSA" up0 192.0.2.1/24 "$NSB" up1 192.0.2.2/24
bench_keys
wg genkey >"$TMP/c.key"
PUBC=$(wg pubkey <"$TMP/c.key")

# source HOST MIB: sends MIB MiB of random bytes to each client, then closes.
cat >"$TMP/source.py" <<'PY'
import os, socket, sys, threading
count, block = int(sys.argv[2]), os.urandom(1 << 20)
srv = socket.create_server((sys.argv[1], 9000))
def serve(c):
    with c:
        for _ in range(count):
            c.sendall(block)
while True:
    threading.Thread(target=serve, args=(srv.accept()[0],), daemon=True).start()
PY
# client HOST PORT [SOCKS-PORT]: reads to the end; prints Mbit/s, nan on failure.
cat >"$TMP/client.py" <<'PY'
import socket, sys, time
try:
    via = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    c = socket.create_connection(("127.0.0.1", via) if via else (sys.argv[1], int(sys.argv[2])), timeout=60)
    if via:
        c.sendall(b"\x05\x01\x00")
        assert c.recv(2) == b"\x05\x00"
        c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(sys.argv[1]) + int(sys.argv[2]).to_bytes(2, "big"))
        reply = b""
        while len(reply) < 10:
            reply += c.recv(10 - len(reply))
        assert reply[1] == 0, reply
    buf, got, start = bytearray(1 << 20), 0, time.monotonic()
    while (n := c.recv_into(buf)) > 0:
        got += n
    print(f"{got * 8 / (time.monotonic() - start) / 1e6:.0f}")
except Exception as e:
    print(f"client: {e}", file=sys.stderr)
    print("nan")
PY

IFA=${TAG}t
ip netns exec "$NSA" "$WGDEV" "$IFA" >"$TMP/a.log" 2>&1 &
PIDS+=($!)
IFB=${TAG}h
ip netns exec "$NSB" "$WGDEV" "$IFB" >"$TMP/b-tun.log" 2>&1 &
PIDS+=($!)
IFS_=${TAG}s
ip netns exec "$NSB" "$STACKDEV" "$IFS_" --address 198.51.100.4/24 --socks 127.0.0.1:1080 >"$TMP/b-stack.log" 2>&1 &
PIDS+=($!)
bench_wait_socks "$IFA" "$IFB" "$IFS_"

# ns a: host TUN + the source, with both devices of ns b as peers.
ip netns exec "$NSA" wg set "$IFA" listen-port 51820 private-key "$TMP/a.key" \
  peer "$PUBB" allowed-ips 198.51.100.2/32 endpoint 192.0.2.2:51821 \
  peer "$PUBC" allowed-ips 198.51.100.4/32 endpoint 192.0.2.2:51822
ip -n "$NSA" addr add 198.51.100.1/24 dev "$IFA"
ip -n "$NSA" link set "$IFA" up
ip netns exec "$NSA" python3 "$TMP/source.py" 198.51.100.1 "$SIZE_MB" >"$TMP/source.log" 2>&1 &
PIDS+=($!)
ip netns exec "$NSB" wg set "$IFB" listen-port 51821 private-key "$TMP/b.key" \
  peer "$PUBA" allowed-ips 198.51.100.1/32 endpoint 192.0.2.1:51820
ip -n "$NSB" addr add 198.51.100.2/24 dev "$IFB"
ip -n "$NSB" link set "$IFB" up
ip netns exec "$NSB" wg set "$IFS_" listen-port 51822 private-key "$TMP/c.key" \
  peer "$PUBA" allowed-ips 198.51.100.1/32 endpoint 192.0.2.1:51820
ip netns exec "$NSB" ping -q -c 1 -W 1 -w 10 198.51.100.1 >/dev/null || { echo "no answer from ns a" >&2; exit 1; }
ip netns exec "$NSA" ping -q -c 1 -W 1 -w 10 198.51.100.4 >/dev/null || { echo "no answer from the stack" >&2; exit 1; }

# rate [SOCKS-PORT]: one download's rate in Mbit/s.
rate() { ip netns exec "$NSB" python3 "$TMP/client.py" 198.51.100.1 9000 "$@"; }

: >"$TMP/results"
for ((round = 1; round <= ROUNDS; round++)); do
  tun=$(rate)
  stack=$(rate 1080)
  echo "$tun $stack" >>"$TMP/results"
  echo "round $round: host TUN $tun, stack + SOCKS5 $stack Mbit/s" >&2
done
# Round trip to the stack's own address (it answers pings): window / RTT
# bounds one connection.
RTT=$(ip netns exec "$NSA" ping -q -c 50 -i 0.01 198.51.100.4 | awk -F/ '/^rtt/ {print $5}')

python3 - "$TMP/results" "$SIZE_MB" "$RTT" <<'PY'
import statistics, sys
rows = [[float(x) for x in line.split()] for line in open(sys.argv[1])]
tun, stack = [r[0] for r in rows], [r[1] for r in rows]
ratios = [s / t for t, s in rows if t > 0]
cell = lambda v, f: f"{statistics.median(v):{f}} ({min(v):{f}}-{max(v):{f}})"
print(f"One TCP connection, a {sys.argv[2]} MiB download, {len(rows)} interleaved round(s); median (min-max)")
print(f"{'host TUN (kernel TCP), Mbit/s':<34} {cell(tun, '.0f')}")
print(f"{'stack + SOCKS5, Mbit/s':<34} {cell(stack, '.0f')}")
print(f"{'stack/host-TUN ratio':<34} {cell(ratios, '.2f') if ratios else '-'}")
print(f"round trip to the stack: {sys.argv[3]} ms")
PY
