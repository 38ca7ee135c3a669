#!/usr/bin/env bash
# Where one TCP stream's time goes in our device (vl-wgdev) on both ends of
# the path of run.sh (two network namespaces joined by a veth pair, the
# tunnel across it): during one iperf3 stream a -> b, each device thread's
# CPU time and its system calls by name, and the stream's Mbit/s. Device a
# sends the data and receives the ACKs, device b the other way round, so the
# ACK path is a's receiver and b's TUN reader. Not a test. Needs root,
# iperf3, wireguard-tools and perf.
#
#   bash bench/wireguard/threads.sh [build-dir]   (DURATION=seconds, default 5;
#                                                 WGDEV_FLAGS=extra vl-wgdev flags;
#                                                 IPERF_ARGS=extra iperf3 flags, e.g. -R;
#                                                 PERF=dir: also a call-graph profile of each
#                                                 device, dir/a.data and dir/b.data)
set -euo pipefail

BUILD=${1:-build}
WGDEV=$(realpath "$BUILD/testing/wgdev/vl-wgdev")
DURATION=${DURATION:-5}
TAG=vt$((RANDOM % 9000 + 1000))
NSA=${TAG}a
NSB=${TAG}b
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
bench_init "$NSA" "$NSB"

bench_require iperf3 wg ip ping perf
[[ -x $WGDEV ]] || { echo "build vl_wgdev first: $WGDEV" >&2; exit 1; }

bench_netns "$NSA" "$NSB"
bench_veth "$NSA" up0 192.0.2.1/24 "$NSB" up1 192.0.2.2/24
bench_keys

ifa=${TAG}o
ifb=${ifa}b
# shellcheck disable=SC2086
ip netns exec "$NSA" "$WGDEV" ${WGDEV_FLAGS:-} "$ifa" >"$TMP/a.log" 2>&1 &
pa=$!
# shellcheck disable=SC2086
ip netns exec "$NSB" "$WGDEV" ${WGDEV_FLAGS:-} "$ifb" >"$TMP/b.log" 2>&1 &
pb=$!
PIDS+=("$pa" "$pb")
bench_wait_socks "$ifa" "$ifb"
ip netns exec "$NSA" wg set "$ifa" listen-port 51820 private-key "$TMP/a.key" \
  peer "$PUBB" allowed-ips 198.51.100.2/32 endpoint 192.0.2.2:51821
ip netns exec "$NSB" wg set "$ifb" listen-port 51821 private-key "$TMP/b.key" \
  peer "$PUBA" allowed-ips 198.51.100.1/32 endpoint 192.0.2.1:51820
ip -n "$NSA" addr add 198.51.100.1/24 dev "$ifa"
ip -n "$NSB" addr add 198.51.100.2/24 dev "$ifb"
ip -n "$NSA" link set "$ifa" up
ip -n "$NSB" link set "$ifb" up
for try in 1 2 3 4 5 6 7 8 9 10; do
  ip netns exec "$NSA" ping -q -c 1 -W 1 198.51.100.2 >/dev/null && break
  [[ $try -lt 10 ]] || { echo "no ping through the tunnel" >&2; exit 1; }
done
bench_iperf_server "$NSB"

# Each thread of a device: tid name user-ticks system-ticks.
threads() {
  local t
  for t in /proc/"$1"/task/*; do
    echo "${t##*/} $(cat "$t/comm") $(awk '{print $14, $15}' "$t/stat")"
  done
}

calls=read,readv,write,writev,sendmmsg,recvmmsg,poll,epoll_wait,futex
events=syscalls:sys_enter_${calls//,/,syscalls:sys_enter_}
watchers=()
for side in a b; do
  pid=$pa
  [[ $side == a ]] || pid=$pb
  perf stat -x, -e "$events" --per-thread -p "$pid" -o "$TMP/calls.$side" -- sleep "$DURATION" &
  watchers+=($!)
  if [[ -n ${PERF:-} ]]; then
    mkdir -p "$PERF"
    perf record -q -g -p "$pid" -o "$PERF/$side.data" -- sleep "$DURATION" >/dev/null 2>&1 &
    watchers+=($!)
  fi
done
threads "$pa" >"$TMP/a.0"
threads "$pb" >"$TMP/b.0"
# shellcheck disable=SC2086
mbps=$(bench_iperf_mbps "$NSA" 198.51.100.2 "$DURATION" ${IPERF_ARGS:-})
threads "$pa" >"$TMP/a.1"
threads "$pb" >"$TMP/b.1"
wait "${watchers[@]}" 2>/dev/null || true
bench_iperf_server_stop

python3 - "$TMP" "$mbps" "$DURATION" "$(getconf CLK_TCK)" "$calls" <<'PY'
import collections
import sys
tmp, mbps, seconds, hz, calls = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
calls = calls.split(",")
print(f"One TCP stream a->b through our device on both ends, {seconds:g} s: {mbps:.0f} Mbit/s. Per device thread and "
      "Gbit sent: CPU (ms of user and of system time) and system calls by name")
gbit = mbps * seconds / 1000 or float("nan")
for side in "ab":
    def ticks(path):
        out = {}
        for line in open(path):
            tid, name, user, system = line.split()
            out[tid] = (name, int(user), int(system))
        return out
    before, after = ticks(f"{tmp}/{side}.0"), ticks(f"{tmp}/{side}.1")
    counts = collections.defaultdict(dict)
    for line in open(f"{tmp}/calls.{side}"):
        f = line.strip().split(",")
        if len(f) < 4 or not f[1].isdigit():
            continue
        tid = f[0].rsplit("-", 1)[1]
        counts[tid][f[3].replace("syscalls:sys_enter_", "")] = int(f[1])
    print(f"\ndevice {side}")
    print(f"{'thread':16} {'user ms':>8} {'sys ms':>8} " + " ".join(f"{c:>10}" for c in calls))
    for tid, (name, user, system) in sorted(after.items(), key=lambda kv: kv[1][0]):
        b = before.get(tid, (name, 0, 0))
        u, s = (user - b[1]) * 1000 / hz / gbit, (system - b[2]) * 1000 / hz / gbit
        c = counts.get(tid, {})
        if u + s == 0 and not any(c.values()):
            continue
        print(f"{name:16} {u:8.1f} {s:8.1f} " + " ".join(f"{c.get(k, 0) / gbit:10.0f}" for k in calls))
PY
