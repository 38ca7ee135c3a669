#!/usr/bin/env bash
# WireGuard throughput, latency, CPU and memory: our device (vl-wgdev) on
# both ends, over the bare Linux bind, over the agent's shared ICE bind, and
# as the tunnel interface runs it (shared ICE bind plus the filtered device
# with a filter that lets everything through), as the tunnel interface runs
# it with the agent's packet filter on (an allow-all policy, and 500 rules
# over 200 peers; the allow-all one also with flow logs on), then wireguard-go on both ends, in the same run, through two
# network namespaces joined by a veth pair (up0 192.0.2.1 -- up1 192.0.2.2,
# tunnel 198.51.100.1 -- 198.51.100.2). Prints the figures and our/theirs
# ratios. Not a test. Needs root, iperf3, wireguard-go, wireguard-tools.
#
#   bash bench/wireguard/run.sh [build-dir]      (DURATION=seconds per iperf3 run, default 5;
#                                                  WGDEV_FLAGS=extra vl-wgdev flags, e.g. --no-offload;
#                                                  ONLY_FILTER=1: only the filter off / on runs;
#                                                  ROUNDS=n: the filter off / on runs n times, interleaved,
#                                                  and the filter and flow-log tables show each measure's median;
#                                                  BASE=other-build-dir: instead, ROUNDS rounds of the bare veth,
#                                                  that build's device, this build's and wireguard-go, interleaved,
#                                                  medians and spread, each against the veth ceiling;
#                                                  with ONLY_FILTER=1: ROUNDS rounds of the filter off and with
#                                                  500 rules, that build's and this build's, interleaved, each
#                                                  build's 500/off ratio with medians and spread)
set -euo pipefail

BUILD=${1:-build}
WGDEV=$(realpath "$BUILD/testing/wgdev/vl-wgdev")
DURATION=${DURATION:-5}
TAG=vb$((RANDOM % 9000 + 1000))
NSA=${TAG}a
NSB=${TAG}b
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
bench_init "$NSA" "$NSB"

bench_require iperf3 wireguard-go wg ip ping
[[ -x $WGDEV ]] || { echo "build vl_wgdev first: $WGDEV" >&2; exit 1; }

bench_netns "$NSA" "$NSB"
bench_veth "$NSA" up0 192.0.2.1/24 "$NSB" up1 192.0.2.2/24
bench_keys

# run_impl NAME IFACE CMD... : starts CMD IFACE in both namespaces, measures.
run_impl() {
  local name=$1 ifa=$2; shift 2
  local ifb=${ifa}b
  ip netns exec "$NSA" "$@" "$ifa" >"$TMP/$name.a.log" 2>&1 &
  local pa=$!
  ip netns exec "$NSB" "$@" "$ifb" >"$TMP/$name.b.log" 2>&1 &
  local pb=$!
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
  # A filter learns the tunnel address within a second of its being set.
  local try
  for try in 1 2 3 4 5 6 7 8 9 10; do
    ip netns exec "$NSA" ping -q -c 1 -W 1 198.51.100.2 >/dev/null && break
    [[ $try -lt 10 ]] || { echo "$name: no ping through the tunnel" >&2; exit 1; }
  done

  local rtt
  rtt=$(ip netns exec "$NSA" ping -q -c 50 -i 0.02 198.51.100.2 | awk -F'/' '/rtt/ {print $5}')

  bench_iperf_server "$NSB"
  local c0 t0
  c0=$(( $(cpu_ticks "$pa") + $(cpu_ticks "$pb") ))
  t0=$(date +%s.%N)
  local results=()
  for args in "-P 1" "-P 4" "-P 1 -R" "-P 4 -R"; do
    # shellcheck disable=SC2086
    results+=("$(bench_iperf_mbps "$NSA" 198.51.100.2 "$DURATION" $args)")
  done
  local c1 t1
  c1=$(( $(cpu_ticks "$pa") + $(cpu_ticks "$pb") ))
  t1=$(date +%s.%N)
  bench_iperf_server_stop
  local cpu mem
  cpu=$(bench_cpu_percent $((c1 - c0)) "$t0" "$t1")
  mem=$(( $(peak_kib "$pa") + $(peak_kib "$pb") ))
  kill "$pa" "$pb" 2>/dev/null || true
  wait "$pa" "$pb" 2>/dev/null || true
  echo "$name ${results[*]} $rtt $cpu $mem"
}

# run_veth: the same measures straight over the veth pair (the ceiling).
run_veth() {
  local rtt results=() args
  rtt=$(ip netns exec "$NSA" ping -q -c 50 -i 0.02 192.0.2.2 | awk -F'/' '/rtt/ {print $5}')
  bench_iperf_server "$NSB"
  for args in "-P 1" "-P 4" "-P 1 -R" "-P 4 -R"; do
    # shellcheck disable=SC2086
    results+=("$(bench_iperf_mbps "$NSA" 192.0.2.2 "$DURATION" $args)")
  done
  bench_iperf_server_stop
  echo "veth ${results[*]} $rtt nan nan"
}

# base_table VETH BASE OURS WGGO: each argument as for filter_table.
base_table() {
  python3 - "$DURATION" "$@" <<'PY'
import os
import statistics
import sys
names = ["TCP 1 stream a->b (Mbit/s)", "TCP 4 streams a->b (Mbit/s)", "TCP 1 stream b->a (Mbit/s)",
         "TCP 4 streams b->a (Mbit/s)", "ping rtt avg (ms)", "CPU of both ends during iperf3 (%)",
         "CPU per Gbit/s (%)"]
def rounds(arg):
    out = []
    for line in arg.split(";"):
        if not line.strip():
            continue
        v = [float(x) for x in line.split()[1:]]
        v[6] = v[5] / (sum(v[:4]) / 4000)  # CPU per Gbit/s of the mean of the four runs
        out.append(v)
    return out
cols = [rounds(a) for a in sys.argv[2:6]]
print(f"Device before/after, {sys.argv[1]} s per iperf3 run, {os.cpu_count()} cores, {len(cols[0])} rounds "
      "interleaved (veth, base, ours, wireguard-go); median [min-max]; ratios of medians")
print(f"{'measure':30} {'veth':>14} {'base':>20} {'ours':>20} {'wg-go':>20} {'base/veth':>9} {'ours/veth':>9} "
      f"{'ours/base':>9} {'ours/wggo':>9}")
def cell(xs):
    return f"{statistics.median(xs):.1f} [{min(xs):.0f}-{max(xs):.0f}]" if xs[0] == xs[0] else "-"
for i, n in enumerate(names):
    per = [[r[i] for r in c] for c in cols]
    m = [statistics.median(x) for x in per]
    def ratio(a, b):
        return f"{a / b:9.2f}" if b == b and b else f"{'-':>9}"
    print(f"{n[:30]:30} {cell(per[0]):>14} {cell(per[1]):>20} {cell(per[2]):>20} {cell(per[3]):>20} "
          f"{ratio(m[1], m[0])} {ratio(m[2], m[0])} {ratio(m[2], m[1])} {ratio(m[2], m[3])}")
PY
}

# filter_base_table BASE-OFF BASE-500 OURS-OFF OURS-500: each argument as
# for filter_table; the ratios are taken round by round (each round runs the
# four one after the other), then their median and spread.
filter_base_table() {
  python3 - "$DURATION" "$@" <<'PY'
import os
import statistics
import sys
names = ["TCP 1 stream a->b", "TCP 4 streams a->b", "TCP 1 stream b->a", "TCP 4 streams b->a"]
def rounds(arg):
    return [[float(x) for x in line.split()[1:]] for line in arg.split(";") if line.strip()]
bo, b5, oo, o5 = (rounds(a) for a in sys.argv[2:6])
print(f"Packet filter before/after, {sys.argv[1]} s per iperf3 run, {os.cpu_count()} cores, {len(bo)} rounds "
      "interleaved (base off, base 500 rules, ours off, ours 500 rules); Mbit/s and 500/off per round: "
      "median [min-max]")
print(f"{'measure':20} {'base off':>18} {'base 500':>18} {'ours off':>18} {'ours 500':>18} {'base 500/off':>18} "
      f"{'ours 500/off':>18}")
def cell(xs, f="{:.0f}"):
    return f"{f.format(statistics.median(xs))} [{f.format(min(xs))}-{f.format(max(xs))}]"
for i, n in enumerate(names):
    cols = [[r[i] for r in c] for c in (bo, b5, oo, o5)]
    rb = [b / a for a, b in zip(cols[0], cols[1]) if a]
    ro = [b / a for a, b in zip(cols[2], cols[3]) if a]
    print(f"{n:20} " + " ".join(f"{cell(c):>18}" for c in cols) + f" {cell(rb, '{:.2f}'):>18} {cell(ro, '{:.2f}'):>18}")
PY
}

if [[ -n ${BASE:-} ]]; then
  BASEDEV=$(realpath "$BASE/testing/wgdev/vl-wgdev")
  [[ -x $BASEDEV ]] || { echo "build vl_wgdev in $BASE first: $BASEDEV" >&2; exit 1; }
  if [[ -n ${ONLY_FILTER:-} ]]; then
    bo="" b5="" oo="" o5=""
    for ((round = 1; round <= ${ROUNDS:-5}; round++)); do
      # shellcheck disable=SC2086
      bo+="$(run_impl baseoff "${TAG}f" "$BASEDEV" --ice-bind --filtered ${WGDEV_FLAGS:-});"
      # shellcheck disable=SC2086
      b5+="$(run_impl base500 "${TAG}r" "$BASEDEV" --ice-bind --filter rules500 ${WGDEV_FLAGS:-});"
      # shellcheck disable=SC2086
      oo+="$(run_impl oursoff "${TAG}f" "$WGDEV" --ice-bind --filtered ${WGDEV_FLAGS:-});"
      # shellcheck disable=SC2086
      o5+="$(run_impl ours500 "${TAG}r" "$WGDEV" --ice-bind --filter rules500 ${WGDEV_FLAGS:-});"
    done
    filter_base_table "$bo" "$b5" "$oo" "$o5"
    exit 0
  fi
  vs="" bs="" os_="" gs=""
  for ((round = 1; round <= ${ROUNDS:-5}; round++)); do
    vs+="$(run_veth);"
    # shellcheck disable=SC2086
    bs+="$(run_impl base "${TAG}p" "$BASEDEV" ${WGDEV_FLAGS:-});"
    # shellcheck disable=SC2086
    os_+="$(run_impl ours "${TAG}o" "$WGDEV" ${WGDEV_FLAGS:-});"
    gs+="$(run_impl wggo "${TAG}g" wireguard-go -f);"
  done
  base_table "$vs" "$bs" "$os_" "$gs"
  exit 0
fi

# filter_table OFF ALLOW RULES500: each argument holds one run_impl line per
# round, separated by ';'.
filter_table() {
  python3 - "$DURATION" "$@" <<'PY'
import os
import statistics
import sys
names = ["TCP 1 stream a->b (Mbit/s)", "TCP 4 streams a->b (Mbit/s)", "TCP 1 stream b->a (Mbit/s)",
         "TCP 4 streams b->a (Mbit/s)", "ping rtt avg (ms)", "CPU of both ends during iperf3 (%)",
         "peak RSS of both ends (KiB)"]
def medians(arg):
    runs = [[float(x) for x in line.split()[1:]] for line in arg.split(";") if line.strip()]
    return [statistics.median(col) for col in zip(*runs)], len(runs)
(off, rounds), (allow, _), (rules, _) = (medians(a) for a in sys.argv[2:5])
print(f"Packet filter, {sys.argv[1]} s per iperf3 run, {os.cpu_count()} cores, {rounds} round(s) (medians); the "
      "tunnel interface's data path (shared ICE bind + filtered device) with the filter off (a pass-through filter) "
      "and with the user-space filter on, connection tracking on: an allow-all policy, and 500 rules over 200 peers")
print(f"{'measure':38} {'off':>10} {'allow-all':>10} {'500 rules':>10} {'allow/off':>9} {'500/off':>9}")
for n, a, b, c in zip(names, off, allow, rules):
    r1 = b / a if a else float("nan")
    r2 = c / a if a else float("nan")
    print(f"{n:38} {a:10.2f} {b:10.2f} {c:10.2f} {r1:9.2f} {r2:9.2f}")
PY
}

# flowlogs_table OFF ON: the allow-all filter with flow logs off and on,
# each argument as for filter_table.
flowlogs_table() {
  python3 - "$DURATION" "$@" <<'PY'
import os
import statistics
import sys
names = ["TCP 1 stream a->b (Mbit/s)", "TCP 4 streams a->b (Mbit/s)", "TCP 1 stream b->a (Mbit/s)",
         "TCP 4 streams b->a (Mbit/s)", "ping rtt avg (ms)", "CPU of both ends during iperf3 (%)",
         "peak RSS of both ends (KiB)"]
def medians(arg):
    runs = [[float(x) for x in line.split()[1:]] for line in arg.split(";") if line.strip()]
    return [statistics.median(col) for col in zip(*runs)], len(runs)
(off, rounds), (on, _) = (medians(a) for a in sys.argv[2:4])
print(f"Flow logs, {sys.argv[1]} s per iperf3 run, {os.cpu_count()} cores, {rounds} round(s) (medians); the "
      "user-space filter with an allow-all policy, flow logs off and on (every flow's events through the flow "
      "event logger into its store)")
print(f"{'measure':38} {'off':>10} {'on':>10} {'on/off':>9}")
for n, a, b in zip(names, off, on):
    print(f"{n:38} {a:10.2f} {b:10.2f} {(b / a if a else float('nan')):9.2f}")
PY
}

# The filter off and on, round after round, so that a machine whose load
# changes meets every configuration alike.
offs="" allows="" flows="" rules="" full=""
for ((round = 1; round <= ${ROUNDS:-1}; round++)); do
  # shellcheck disable=SC2086
  line=$(run_impl full "${TAG}f" "$WGDEV" --ice-bind --filtered ${WGDEV_FLAGS:-})
  [[ -n $full ]] || full=$line
  offs+="$line;"
  # shellcheck disable=SC2086
  allows+="$(run_impl allowall "${TAG}w" "$WGDEV" --ice-bind --filter allow-all ${WGDEV_FLAGS:-});"
  # shellcheck disable=SC2086
  flows+="$(run_impl flowlogs "${TAG}l" "$WGDEV" --ice-bind --filter allow-all --flow-logs ${WGDEV_FLAGS:-});"
  # shellcheck disable=SC2086
  rules+="$(run_impl rules500 "${TAG}r" "$WGDEV" --ice-bind --filter rules500 ${WGDEV_FLAGS:-});"
done
if [[ -n ${ONLY_FILTER:-} ]]; then
  filter_table "$offs" "$allows" "$rules"
  echo
  flowlogs_table "$allows" "$flows"
  exit 0
fi

# shellcheck disable=SC2086
ours=$(run_impl ours "${TAG}o" "$WGDEV" ${WGDEV_FLAGS:-})
# shellcheck disable=SC2086
shared=$(run_impl shared "${TAG}s" "$WGDEV" --ice-bind ${WGDEV_FLAGS:-})
theirs=$(run_impl wggo "${TAG}g" wireguard-go -f)

python3 - "$ours" "$shared" "$theirs" "$DURATION" "$full" <<'PY'
import os
import sys
names = ["TCP 1 stream a->b (Mbit/s)", "TCP 4 streams a->b (Mbit/s)", "TCP 1 stream b->a (Mbit/s)",
         "TCP 4 streams b->a (Mbit/s)", "ping rtt avg (ms)", "CPU of both ends during iperf3 (%)",
         "peak RSS of both ends (KiB)"]
cols = [[float(x) for x in a.split()[1:]] for a in sys.argv[1:4] + sys.argv[5:6]]
# CPU per Gbit/s of the mean throughput of the four runs.
for c in cols:
    c.append(c[5] / (sum(c[:4]) / 4000))
names.append("CPU per Gbit/s (%)")
print(f"WireGuard benchmark, {sys.argv[4]} s per iperf3 run, {os.cpu_count()} cores; "
      "ratio = ours / wireguard-go; ours over the bare bind, over the shared ICE bind, and as the "
      "tunnel interface runs it (shared bind + filtered device); full/bare = tunnel interface / bare bind")
print(f"{'measure':38} {'ours':>10} {'ours-ice':>10} {'ours-full':>10} {'wg-go':>10} {'ratio':>7} "
      f"{'ratio-ice':>9} {'full/bare':>9}")
def ratio(a, b):
    return a / b if b else float("nan")
for n, a, b, c, d in zip(names, *cols):
    print(f"{n:38} {a:10.2f} {b:10.2f} {d:10.2f} {c:10.2f} {ratio(a, c):7.2f} {ratio(b, c):9.2f} "
          f"{ratio(d, a):9.2f}")
PY
echo
filter_table "$offs" "$allows" "$rules"
echo
flowlogs_table "$allows" "$flows"
