#!/usr/bin/env bash
# DNS as a device gets it: dnsperf, in a namespace of its own, asks a real
# agent of the development network at its in-tunnel DNS address (through the
# tunnel device, the filter's hook and the in-tunnel service, default
# options), beside dnsmasq and unbound, each in a namespace reached over a
# veth the same way, answering the same private-zone records and forwarding
# the same match domain to the same upstream (a dnsmasq in the hub).
#
#   client ──veth──▶ device namespace ──tunnel device──▶ agent ──▶ upstream (hub)
#   client ──veth──▶ dnsmasq namespace ───────────────────────────▶ upstream (hub)
#   client ──veth──▶ unbound namespace ───────────────────────────▶ upstream (hub)
#
# Cases: a private-zone name and a forwarded name (every query a name of its
# own, so no cache helps), each at a fixed 2,000 queries/s for the median and
# 99th percentile latency and saturating (dnsperf -c 4 -q 64) for queries per
# second. Rounds are interleaved (agent, dnsmasq, unbound, agent, ...); the
# table shows medians over the rounds, their spread, the ratios to dnsmasq and
# any query lost. Not a test; needs root, an optimised build of veltrana and
# vl-devnet, dnsperf, dnsmasq and unbound (scripts/install-deps.sh):
#
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   ninja -C build-rel veltrana_bin vl_devnet
#   bash bench/dns/run.sh [build-dir] [rounds]          (build-rel, 5 rounds)
#
# VL_BENCH_SECONDS: length of each run (10 s). VL_BENCH_PERF=1: records the
# agent with `perf record -g` during its fixed-rate runs
# ($TMPDIR/dns-agent-<case>.perf.data, kept). VL_BENCH_BASE: another
# veltrana executable (a base build) run as a second device, reached from a
# client namespace of its own, measured in the same rounds as "base".
# VL_BENCH_RESULTS: a file that gets every round's figures ("case server
# metric value lost" lines), for ratios paired by round.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here"

prog=bench/dns
build=${1:-build-rel}
rounds=${2:-5}
seconds=${VL_BENCH_SECONDS:-10}
rate=2000
zone_names=100
upstream_port=5301
service_ip=100.64.255.254 # the in-tunnel service: last address but one of the devnet's 100.64.0.0/16

# shellcheck source=scripts/devnet-lib.sh
source "$here/scripts/devnet-lib.sh"
# shellcheck source=bench/common.sh
source "$here/bench/common.sh"
devnet_traps

[[ $(id -u) -eq 0 ]] || die "the benchmark makes network namespaces and needs root"
bench_require dnsperf dnsmasq unbound
VL_RUN_BUILD_DIR=$build devnet_binaries >/dev/null
base_bin=${VL_BENCH_BASE:-}
[[ -z $base_bin || -x $base_bin ]] || die "VL_BENCH_BASE: $base_bin is not an executable"
devices=1
[[ -n $base_bin ]] && devices=2
devnet_run_folder vlt-dnsbench

# The private zone's records, as the control server, dnsmasq and unbound take them.
zone_args=()
dnsmasq_zone=()
unbound_zone=()
for ((i = 1; i <= zone_names; i++)); do
  ip=100.64.200.$i
  zone_args+=(--dns-record "h$i.vl.internal A $ip")
  dnsmasq_zone+=("--host-record=h$i.vl.internal,$ip")
  unbound_zone+=("  local-data: \"h$i.vl.internal. 300 IN A $ip\"")
done

begin "start the development network, one agent, the upstream"
devnet_start --devices "$devices" --tag "dnsb$$" --dns-group "fwd.bench=10.88.0.1:$upstream_port" "${zone_args[@]}"
hub=$DEVNET_HUB
# The upstream (every name under fwd.bench answers one address), before the
# agents: one that finds it missing turns the group off for a while and
# refuses the forwarded names.
ip netns exec "$hub" dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces \
  --listen-address=10.88.0.1 --port=$upstream_port --address=/fwd.bench/192.0.2.53 --cache-size=0 \
  --pid-file= >"$run/upstream.log" 2>&1 &
extra_pids+=($!)
names=(alpha)
devnet_device 0
logs+=("agent:$run/alpha/agent.log")
devnet_agent 0
devnet_wait_socket 0
vt 0 start --enrollment-key "$key" --management-url "$DEVNET_MANAGEMENT_URL" --interface-name "${ifaces[0]}" \
  --hostname alpha >"$run/alpha/start.out" 2>&1 || die "veltrana start failed: $(tail -n 3 "$run/alpha/start.out")"
agent=${agent_pids[0]}
if [[ -n $base_bin ]]; then
  names+=(bravo)
  devnet_device 1
  logs+=("base agent:$run/bravo/agent.log")
  ours=$veltrana
  veltrana=$base_bin
  devnet_agent 1
  devnet_wait_socket 1
  vt 1 start --enrollment-key "$key" --management-url "$DEVNET_MANAGEMENT_URL" --interface-name "${ifaces[1]}" \
    --hostname bravo >"$run/bravo/start.out" 2>&1 || die "veltrana start (base) failed: $(tail -n 3 "$run/bravo/start.out")"
  veltrana=$ours
fi

begin "the client and the servers' namespaces"
client=dnsbc$$ sdm=dnsbd$$ sub=dnsbu$$
bench_netns "$client" "$sdm" "$sub"
printf '%s\n' "$client" "$sdm" "$sub" >>"$run/namespaces"
TAG=db$$
# Client to the agent's device namespace, to dnsmasq's and to unbound's.
bench_veth "$client" ca 10.99.1.1/30 "${ns[0]}" cb 10.99.1.2/30
bench_veth "$client" cd 10.99.2.1/30 "$sdm" sd 10.99.2.2/30
bench_veth "$client" cu 10.99.3.1/30 "$sub" su 10.99.3.2/30
ip -n "$client" route add 100.64.0.0/16 via 10.99.1.2
ip netns exec "${ns[0]}" sysctl -qw net.ipv4.ip_forward=1
declare -A client_ns=([agent]=$client [dnsmasq]=$client [unbound]=$client)
if [[ -n $base_bin ]]; then
  # The base agent answers at the same in-tunnel address: another client.
  clientb=dnsbb$$
  bench_netns "$clientb"
  echo "$clientb" >>"$run/namespaces"
  bench_veth "$clientb" ba 10.99.6.1/30 "${ns[1]}" bb 10.99.6.2/30
  ip -n "$clientb" route add 100.64.0.0/16 via 10.99.6.2
  ip netns exec "${ns[1]}" sysctl -qw net.ipv4.ip_forward=1
  client_ns[base]=$clientb
fi
# The servers' namespaces reach the upstream in the hub over a veth of their own.
bench_veth "$sdm" hd 10.99.4.2/30 "$hub" dd 10.99.4.1/30
bench_veth "$sub" hu 10.99.5.2/30 "$hub" du 10.99.5.1/30
ip -n "$sdm" route add 10.88.0.1/32 via 10.99.4.1
ip -n "$sub" route add 10.88.0.1/32 via 10.99.5.1

ip netns exec "$sdm" dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces \
  --listen-address=10.99.2.2 --port=53 "${dnsmasq_zone[@]}" --server=/fwd.bench/10.88.0.1#$upstream_port \
  --pid-file= >"$run/dnsmasq.log" 2>&1 &
extra_pids+=($!)
dnsmasq_pid=$!

cat >"$run/unbound.conf" <<EOF
server:
  interface: 10.99.3.2
  port: 53
  access-control: 10.99.0.0/16 allow
  do-not-query-localhost: no
  username: ""
  chroot: ""
  directory: "$run"
  pidfile: ""
  use-syslog: no
  logfile: ""
  module-config: "iterator"
  domain-insecure: "fwd.bench"
  local-zone: "vl.internal." static
$(printf '%s\n' "${unbound_zone[@]}")
forward-zone:
  name: "fwd.bench"
  forward-addr: 10.88.0.1@$upstream_port
EOF
ip netns exec "$sub" unbound -d -c "$run/unbound.conf" >"$run/unbound.log" 2>&1 &
extra_pids+=($!)
unbound_pid=$!
logs+=("unbound:$run/unbound.log" "dnsmasq:$run/dnsmasq.log")

# Queries of one case: `name` lines of "<name> A" in `file`.
zone_file=$run/zone.txt
for ((i = 1; i <= zone_names; i++)); do echo "h$i.vl.internal A"; done >"$zone_file"
fwd_file() { # fwd_file TAG COUNT : names no server asked before
  local f=$run/fwd-$1.txt
  awk -v t="$1" -v n="$2" 'BEGIN {for (i = 0; i < n; i++) printf "q%d-%s.fwd.bench A\n", i, t}' >"$f"
  echo "$f"
}

# dnsperf RUN-NAME SERVER FILE ARGS... : the output in $run/perf-RUN-NAME.out
# (CLIENT: the client namespace, $client when unset)
perf_run() {
  local name=$1 server=$2 file=$3
  shift 3
  ip netns exec "${CLIENT:-$client}" dnsperf -s "$server" -d "$file" -l "$seconds" -t 5 "$@" >"$run/perf-$name.out" 2>&1 || true
}

begin "wait for the agent's DNS service"
# wait_zone WHAT [CLIENT]: until the in-tunnel DNS answers the zone from that
# client's namespace (at most 60 s).
wait_zone() {
  local what=$1 i
  for ((i = 0; i < 120; i++)); do
    CLIENT=${2:-} perf_run probe "$service_ip" "$zone_file" -n 1
    if grep -q 'Queries lost: *0 ' "$run/perf-probe.out" && grep -q 'NOERROR' "$run/perf-probe.out"; then
      return 0
    fi
    sleep 0.5
  done
  die "$what in-tunnel DNS does not answer the zone: $(tail -n 12 "$run/perf-probe.out")"
}
wait_zone "the agent's"
[[ -z $base_bin ]] || wait_zone "the base agent's" "$clientb"
for s in 10.99.2.2 10.99.3.2; do
  perf_run probe "$s" "$zone_file" -n 1
  grep -q 'Queries lost: *0 ' "$run/perf-probe.out" || die "$s does not answer: $(tail -n 12 "$run/perf-probe.out")"
done
fwd_probe=$(fwd_file probe 3)
for s in "$service_ip" 10.99.2.2 10.99.3.2; do
  perf_run probe "$s" "$fwd_probe" -n 1 -v
  [[ $(grep -c '^> NOERROR' "$run/perf-probe.out") == 3 ]] || die "$s does not forward: $(tail -n 12 "$run/perf-probe.out")"
done
if [[ -n $base_bin ]]; then
  CLIENT=$clientb perf_run probe "$service_ip" "$fwd_probe" -n 1 -v
  [[ $(grep -c '^> NOERROR' "$run/perf-probe.out") == 3 ]] || die "the base agent does not forward: $(tail -n 12 "$run/perf-probe.out")"
fi

declare -A server_ip=([agent]=$service_ip [dnsmasq]=10.99.2.2 [unbound]=10.99.3.2 [base]=$service_ip)
servers=(agent dnsmasq unbound)
[[ -n $base_bin ]] && servers=(agent base dnsmasq unbound)
results=$run/results.txt
: >"$results"

# One measurement: appends "case server metric value lost" lines.
measure() { # measure CASE(zone|fwd) MODE(fixed|sat) SERVER ROUND
  local c=$1 mode=$2 s=$3 r=$4 file args name lost
  name=$c-$mode-$s-$r
  if [[ $c == zone ]]; then
    file=$zone_file
  else
    local n=400000
    [[ $mode == fixed ]] && n=$((rate * seconds + 1000))
    file=$(fwd_file "$name" "$n")
  fi
  if [[ $mode == fixed ]]; then
    args=(-Q "$rate" -c 4 -q 64 -v)
  else
    args=(-c 4 -q 64)
  fi
  local rec=""
  if [[ ${VL_BENCH_PERF:-} == 1 && $s == agent && $mode == fixed ]]; then
    perf record -g -p "$agent" -o "${TMPDIR:-/tmp}/dns-agent-$c.perf.data" -- sleep "$seconds" >/dev/null 2>&1 &
    rec=$!
  fi
  CLIENT=${client_ns[$s]} perf_run "$name" "${server_ip[$s]}" "$file" "${args[@]}"
  [[ -z $rec ]] || wait "$rec" || true
  [[ $c == fwd ]] && rm -f "$file"
  local out=$run/perf-$name.out
  lost=$(sed -n 's/^ *Queries lost: *\([0-9]*\).*/\1/p' "$out")
  if [[ $mode == fixed ]]; then
    # Latencies of the answered queries, in microseconds.
    awk '/^> / {printf "%.0f\n", $NF * 1e6}' "$out" | sort -n >"$out.lat"
    awk -v c="$c" -v s="$s" -v lost="${lost:-nan}" '{v[NR] = $1} END {
      if (NR == 0) {print c, s, "p50", "nan", lost; print c, s, "p99", "nan", lost; exit}
      p50 = v[int((NR - 1) * 0.50) + 1]; p99 = v[int((NR - 1) * 0.99) + 1]
      print c, s, "p50", p50, lost; print c, s, "p99", p99, lost}' "$out.lat" >>"$results"
    rm -f "$out.lat"
  else
    local qps
    qps=$(sed -n 's/^ *Queries per second: *\([0-9.]*\).*/\1/p' "$out")
    echo "$c $s qps ${qps:-nan} ${lost:-nan}" >>"$results"
  fi
  # Only the last round's output is kept, for a look at the details.
  [[ $r == "$rounds" ]] || rm -f "$out"
}

say "load before: $(uptime)"
rss0=$(awk '/VmRSS/ {print $2}' "/proc/$agent/status")
for ((r = 1; r <= rounds; r++)); do
  begin "round $r of $rounds"
  for c in zone fwd; do
    for mode in fixed sat; do
      for s in "${servers[@]}"; do measure "$c" "$mode" "$s" "$r"; done
    done
  done
done
rss1=$(awk '/VmRSS/ {print $2}' "/proc/$agent/status")
[[ -z ${VL_BENCH_RESULTS:-} ]] || cp "$results" "$VL_BENCH_RESULTS"
say "load after: $(uptime)"

begin "results: medians over $rounds rounds (min..max); latency in us at $rate q/s, rate in q/s"
python3 - "$results" <<'EOF'
import statistics, sys
rows = {}
lost = {}
for line in open(sys.argv[1]):
    c, s, m, v, l = line.split()
    rows.setdefault((c, m, s), []).append(float(v))
    lost[(c, s)] = lost.get((c, s), 0) + (int(l) if l.isdigit() else 1)
def med(k):
    v = rows.get(k, [])
    return statistics.median(v) if v else float("nan")
for c, title in (("zone", "private-zone name"), ("fwd", "forwarded name (unique)")):
    print(f"\n{title}")
    print(f"  {'':10} {'p50':>22} {'p99':>22} {'q/s':>24} {'lost':>6}")
    servers = [s for s in ("agent", "base", "dnsmasq", "unbound") if (c, "qps", s) in rows or (c, "p50", s) in rows]
    for s in servers:
        cells = []
        for m in ("p50", "p99", "qps"):
            v = rows.get((c, m, s), [])
            cells.append(f"{med((c, m, s)):9.0f} ({min(v):.0f}..{max(v):.0f})" if v else "nan")
        print(f"  {s:10} {cells[0]:>22} {cells[1]:>22} {cells[2]:>24} {lost.get((c, s), 0):>6}")
    for s in servers:
        if s == "dnsmasq":
            continue
        r = [med((c, m, s)) / med((c, m, "dnsmasq")) for m in ("p50", "p99", "qps")]
        print(f"  {s} / dnsmasq: p50 {r[0]:.2f}x  p99 {r[1]:.2f}x  q/s {r[2]:.2f}x")
    if "base" in servers:
        r = [med((c, m, "agent")) / med((c, m, "base")) for m in ("p50", "p99", "qps")]
        print(f"  agent / base: p50 {r[0]:.2f}x  p99 {r[1]:.2f}x  q/s {r[2]:.2f}x")
EOF
say ""
say "agent memory (RSS): ${rss0} KiB before the rounds, ${rss1} KiB after"
