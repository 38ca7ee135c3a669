#!/usr/bin/env bash
# The soak of the development network: many real agents live through the
# faults a real network brings while traffic flows, and what their users
# would feel is measured.
#
#   testing/soak/soak.sh [--devices 50] [--cycles 1] [--hold 10] [--settle 20] [--peers 3]
#                        [--iperf 2] [--summary soak-summary.json] [--keep-logs <dir>] [--short] [--report-only]
#                        [--faults control,rendezvous,...]
#
# Starts vl-devnet with --devices device namespaces, each behind a NAT of its
# own, an access policy, DNS names (n1.vl.internal ...), a LAN behind n1 and
# n2 (a high-availability pair that routes 172.31.1.0/24 for the network, n1
# preferred) and flow logs to the test collector; runs `veltrana agent serve` in each namespace and joins each
# with `veltrana start`; waits until every device pings every other by its
# overlay address (the time from the last start to that moment is the time to
# full mesh). Then every device pings --peers others by name (a set that
# rotates with the device's place, so that the pairs spread over the network),
# n3 pings the LAN host, and --iperf TCP streams run (the last two devices,
# then the two before them ...; the log, iperf-streams.tsv and the summary name
# each stream's ends, and a fault that takes one of them away (remove) is
# marked there: that stream stalls until its end is back), while these faults come
# one at a time, each held --hold seconds and followed by a settle period
# that ends once every pair answered within the last second, at least 3 s
# (after the relay's restart, also once every agent has its relay link
# again) and at most --settle seconds after the fault ended:
#
#   control, rendezvous, relay, stun   the hub's server stopped, then started
#   kill          kill -9 of one agent, then its restart; what it had set up
#                 on its device (addresses, routes, rules, filter, resolver
#                 file) must be as before the crash
#   netem         5 % loss and 50 ms jitter on every hub link, then removed
#   nat-rebind    every NAT's connection tracking flushed
#   udp-block     UDP between the NATs dropped in the hub, then let through;
#                 every pair side that was direct (by the agents' logs) must
#                 be on the relay within 6 s of the block and direct again
#                 within 10 s of its end (its settle period also waits for
#                 that)
#   policy        a rule removed from the access policy, then restored
#   remove        a device (never n1-n3) signed out, which removes it from the
#                 network, then joined again; its device must be as before
#                 its agent first started, the other pairs must not notice,
#                 and its pairs must ping again before the settle period ends
#   ha            the agent of n1, the LAN's active router, stopped, then
#                 started; the LAN must answer through n2 within 3 s of the
#                 stop (the failover time)
#
# --faults runs only the named faults, in the order given (default: all of
# them, in the order above). --cycles repeats the faults (the long mode); the agents' RSS, threads (the
# worker and blocking pools' apart, which must stay within their caps) and
# descriptors are taken after the mesh, after the first cycle, in the middle
# and at the end. The JSON summary (--summary) holds the time to full mesh,
# per fault the longest time a pair could not ping, the pairs affected (no
# reply for more than a second) and the slowest recovery after the fault
# ended (for udp-block also the slowest pair side to go to the relay and to
# come back to the direct path), the ping loss, the agents' figures,
# error-level lines and sanitizer reports of the agents' logs, and what was
# left on the host after the run.
# --keep-logs copies the logs of the agents, servers and pings there before
# the run folder is removed, with each agent's memory map at every sample.
# Exits 1 when a goal is missed (each reason printed; --report-only: 0), 2 on
# a bad option, and otherwise non-zero when a step fails. --short: 10
# devices, one cycle, shorter holds, no iperf streams.
#
# Needs root (namespaces). VL_RUN_BUILD_DIR: use the binaries of this build
# tree; nothing is installed or built (without it, scripts/run.sh's build).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here"

devices=50 cycles=1 hold=10 settle=20 peers=3 iperf=2 report_only="" keep_logs=""
all_faults=(control rendezvous relay stun kill netem nat-rebind udp-block policy remove ha)
faults=("${all_faults[@]}")
summary=$PWD/soak-summary.json
while [[ $# -gt 0 ]]; do
  case $1 in
    --devices) devices=$2 && shift 2 ;;
    --cycles) cycles=$2 && shift 2 ;;
    --hold) hold=$2 && shift 2 ;;
    --settle) settle=$2 && shift 2 ;;
    --peers) peers=$2 && shift 2 ;;
    --iperf) iperf=$2 && shift 2 ;;
    --summary) summary=$2 && shift 2 ;;
    --keep-logs) keep_logs=$2 && shift 2 ;;
    --faults) IFS=, read -r -a faults <<<"$2" && shift 2 ;;
    --short) devices=10 cycles=1 hold=6 settle=15 iperf=0 && shift ;;
    --report-only) report_only=1 && shift ;;
    -h | --help) sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' && exit 0 ;;
    *) echo "soak: unknown option $1 (see --help)" >&2 && exit 2 ;;
  esac
done
for v in devices cycles hold settle peers iperf; do
  [[ ${!v} =~ ^[0-9]+$ ]] || { echo "soak: --$v: a whole number" >&2 && exit 2; }
done
((devices >= 3 && devices <= 200)) || { echo "soak: --devices 3..200" >&2 && exit 2; }
((cycles >= 1 && hold >= 1)) || { echo "soak: --cycles and --hold at least 1" >&2 && exit 2; }
((peers >= 1 && peers < devices)) || { echo "soak: --peers 1..devices-1" >&2 && exit 2; }
((iperf * 2 <= devices)) || { echo "soak: --iperf at most devices/2" >&2 && exit 2; }
((${#faults[@]} > 0)) || { echo "soak: --faults: name at least one fault" >&2 && exit 2; }
for f in "${faults[@]}"; do
  [[ " ${all_faults[*]} " == *" $f "* ]] || { echo "soak: --faults: no fault $f (${all_faults[*]})" >&2 && exit 2; }
  [[ $f != remove ]] || ((devices >= 4)) || { echo "soak: the fault remove needs at least 4 devices" >&2 && exit 2; }
done
summary=$(realpath -m "$summary")

prog=soak
# shellcheck source=scripts/devnet-lib.sh
source "$here/scripts/devnet-lib.sh"
devnet_traps

[[ $(id -u) -eq 0 ]] || die "the soak makes network namespaces and needs root"
for tool in tc nft conntrack jq iperf3 ping fping; do
  command -v "$tool" >/dev/null || die "$tool is needed (scripts/install-deps.sh installs it)"
done

devnet_binaries
devnet_run_folder vlt-soak
mkdir -p "$run/ping" "$run/stats" "$run/faults"
resolv_before=$(sha256sum /etc/resolv.conf | cut -d' ' -f1)
# Files beside the host's resolver file that were there before the run (the
# agents' temporary files are named ".<number>resolv.conf").
resolv_others=$(ls -d /etc/resolv.conf?* /etc/.[0-9]*resolv.conf 2>/dev/null || true)
now() { date +%s.%N; }

begin "start the development network with $devices devices"
cat >"$run/policy" <<'POLICY'
allow all <-> all icmp
allow all <-> all tcp 5201
allow all -> n1 tcp 22
route allow all -> 172.31.1.0/24 icmp via n1,n2
POLICY
devnet_start --devices "$devices" --tag "s$$" --policy "$run/policy" --flow-logs --lan-behind 1 --lan-router 2 \
  --route "lan-a 172.31.1.0/24 via n1 metric 100 network lan" --route "lan-b 172.31.1.0/24 via n2 metric 200 network lan"
cat "$run/devnet.log"
: >>"$run/control.out"

# Sends a command to the network (testing/devnet/devnet_main.cpp) and waits
# for its outcome.
# --keep-logs: copies the logs of the run folder there; also when a step
# failed (devnet-lib's cleanup calls it once the run has ended).
keep_run_logs() {
  [[ -n $keep_logs && -d $run ]] || return 0
  mkdir -p "$keep_logs"
  (cd "$run" && find . \( -name '*.log*' -o -name '*.out' -o -name '*.tsv' -o -name '*.txt' -o -path './ping/*' -o -path './faults/*' -o -path './stats/*' \) \
    -type f -print0 | tar --null -T - -cf -) | tar -C "$keep_logs" -xf -
}

devnet_command() {
  local cmd=$1 seen i
  seen=$(wc -l <"$run/control.out" 2>/dev/null || echo 0)
  # The network holds the FIFO open; were it gone, the open would wait.
  # shellcheck disable=SC2016 # the inner shell expands them
  timeout 10 bash -c 'echo "$1" >"$2"' _ "$cmd" "$DEVNET_CONTROL" || die "the network does not take commands"
  for ((i = 0; i < 600; i++)); do
    if [[ $(wc -l <"$run/control.out" 2>/dev/null || echo 0) -gt $seen ]]; then
      local out
      out=$(sed -n "$((seen + 1))p" "$run/control.out")
      [[ $out == "ok $cmd" ]] || die "the network's answer to \"$cmd\": $out"
      return 0
    fi
    sleep 0.1
  done
  die "the network did not answer \"$cmd\" within 60 s"
}

# What an agent has set up on its device, for the comparisons across a crash
# and a removal.
device_state() {
  local d=$1
  {
    echo "# addresses"
    # (not the link-local addresses the kernel gives a new interface)
    ip -n "${ns[$d]}" -o addr show | awk '{$1 = ""; print}' | sed 's/ valid_lft.*//' | grep -v ' fe80:' | sort
    echo "# links"
    ip -n "${ns[$d]}" -br link | awk '{print $1, $2}' | sort
    echo "# routes"
    ip -n "${ns[$d]}" route show table all | grep -v 'fe80::[0-9a-f]*:' | sort
    echo "# rules"
    ip -n "${ns[$d]}" rule | sort
    echo "# filter"
    ip netns exec "${ns[$d]}" nft list ruleset 2>/dev/null | sed 's/ counter packets [0-9]* bytes [0-9]*//'
    echo "# resolver"
    cat "/etc/netns/${ns[$d]}/resolv.conf" 2>/dev/null || true
    echo "# configuration socket"
    ls "/var/run/wireguard/${ifaces[$d]}.sock" 2>/dev/null || true
  } 2>&1
}

begin "run the agent of each device"
for ((d = 0; d < devices; d++)); do
  names[d]=n$((d + 1))
  devnet_device "$d"
  ifaces[d]=vs$$x$d
  # The device before its agent: what a removal must leave.
  device_state "$d" >"$run/${names[$d]}/state-before-agent"
  logs+=("agent of ${names[$d]}:$run/${names[$d]}/agent.log")
  devnet_agent "$d"
done
for ((d = 0; d < devices; d++)); do devnet_wait_socket "$d"; done
say "$devices agents serve"

begin "join every device"
join() {
  local d=$1 rc=0
  vt "$d" start --enrollment-key "$key" --management-url "$DEVNET_MANAGEMENT_URL" \
    --interface-name "${ifaces[$d]}" --hostname "${names[$d]}" >>"$run/${names[$d]}/start.out" 2>&1 || rc=$?
  echo "$rc" >"$run/${names[$d]}/start.rc"
}
declare -a join_pids
for ((d = 0; d < devices; d++)); do
  join "$d" &
  join_pids[d]=$!
done
for ((d = 0; d < devices; d++)); do wait "${join_pids[$d]}" || true; done
last_start=$(now)
for ((d = 0; d < devices; d++)); do
  [[ $(cat "$run/${names[$d]}/start.rc") == 0 ]] ||
    die "veltrana start of ${names[$d]} failed: $(tail -n 3 "$run/${names[$d]}/start.out")"
done
say "every veltrana start returned"

begin "wait for the overlay addresses"
declare -a overlay
for ((d = 0; d < devices; d++)); do
  for ((i = 0; i < 300; i++)); do
    overlay[d]=$(ip -n "${ns[$d]}" -4 -o addr show dev "${ifaces[$d]}" 2>/dev/null | awk '{split($4, a, "/"); print a[1]; exit}')
    [[ -n ${overlay[$d]} ]] && break
    sleep 0.1
  done
  [[ -n ${overlay[$d]} ]] || die "the tunnel of ${names[$d]} got no address within 30 s"
done

begin "wait for the full mesh (every device pings every other)"
# Each device pings the others until each answered once; the moment the
# last one answered goes to mesh-<d>. A pass is one fping that pings every
# peer still silent at once and waits a second for the replies: one process
# per device and pass, so that the probe does not load the machine it
# measures (a ping process per pair did, and slowed the mesh it waited for).
mesh_probe() {
  local d=$1 p targets=()
  for ((p = 0; p < devices; p++)); do ((p == d)) || targets+=("${overlay[$p]}"); done
  # shellcheck disable=SC2016 # the inner shell expands them
  ip netns exec "${ns[$d]}" bash -c '
    out=$1 missing=$2 until=$(($(date +%s) + 180))
    shift 2
    left=("$@")
    while ((${#left[@]} > 0)) && (($(date +%s) < until)); do
      declare -A answered=()
      while read -r ip; do answered[$ip]=1; done < <(fping -a -q -r 0 -t 1000 -i 1 "${left[@]}" 2>/dev/null)
      still=()
      for ip in "${left[@]}"; do [[ -n ${answered[$ip]:-} ]] || still+=("$ip"); done
      left=("${still[@]}")
      unset answered
    done
    if ((${#left[@]} == 0)); then date +%s.%N >"$out"; else echo "${left[*]}" >"$missing"; fi
  ' _ "$run/mesh-$d" "$run/mesh-$d.missing" "${targets[@]}"
}
declare -a probe_pids
for ((d = 0; d < devices; d++)); do
  mesh_probe "$d" &
  probe_pids[d]=$!
done
for ((d = 0; d < devices; d++)); do wait "${probe_pids[$d]}" || true; done
missing=""
for ((d = 0; d < devices; d++)); do
  if [[ -f $run/mesh-$d.missing ]]; then missing+=" ${names[$d]}->{$(cat "$run/mesh-$d.missing")}"; fi
done
[[ -z $missing ]] || die "no full mesh within 180 s; unanswered:$missing"
mesh_s=$(cat "$run"/mesh-* | sort -n | tail -n 1 | awk -v s="$last_start" '{printf "%.1f", $1 - s}')
say "full mesh of $devices devices ${mesh_s} s after the last start"

# RSS (kB), threads and descriptors of every agent, as JSON, into
# stats/<label>.json.
sample_agents() {
  local label=$1 d pid rss thr pool fds key value rest round t name lines=""
  local -a fewest=() most_pool=()
  # The worker and blocking pools start threads as work comes and end each
  # after an idle moment, so one read catches however many are busy just
  # then. Their threads (named vl-worker-N and vl-blocking-N) are counted
  # apart, the most seen, which their caps bound; the threads counted for
  # the agent are the others, the set it keeps, the fewest of five reads
  # half a second apart. Read by the shell itself: three programs per agent
  # cost seconds on a loaded machine.
  for ((round = 0; round < 5; round++)); do
    ((round == 0)) || sleep 0.5
    for ((d = 0; d < devices; d++)); do
      pid=${agent_pids[$d]} thr=0 pool=0
      for t in /proc/"$pid"/task/*; do
        [[ -r $t/comm ]] || continue
        name=""
        read -r name <"$t/comm" 2>/dev/null || true
        [[ -n $name ]] || continue
        if [[ $name == vl-worker-* || $name == vl-blocking-* ]]; then ((++pool)); else ((++thr)); fi
      done
      if [[ -z ${fewest[d]:-} ]] || ((thr < fewest[d])); then fewest[d]=$thr; fi
      if [[ -z ${most_pool[d]:-} ]] || ((pool > most_pool[d])); then most_pool[d]=$pool; fi
    done
  done
  for ((d = 0; d < devices; d++)); do
    pid=${agent_pids[$d]} rss=0 thr=${fewest[d]} pool=${most_pool[d]} fds=0
    if [[ -r /proc/$pid/status ]]; then
      while read -r key value rest; do
        [[ $key == VmRSS: ]] && rss=$value
      done <"/proc/$pid/status" 2>/dev/null || true
      fds=$(shopt -s nullglob && f=("/proc/$pid/fd/"*) && echo "${#f[@]}")
    fi
    lines+="${names[$d]} $pid $rss $thr $pool $fds"$'\n'
    # With --keep-logs, each agent's memory map too: where its RSS lies
    # (heap, allocator arenas, the buffer pool's slabs, stacks).
    if [[ -n $keep_logs ]]; then
      mkdir -p "$run/stats/$label"
      cp "/proc/$pid/smaps" "$run/stats/$label/${names[$d]}.smaps" 2>/dev/null || true
    fi
  done
  printf '%s' "$lines" | jq -R -s --arg which "${label#*-}" '{label: $which, agents: [split("\n")[] | select(length > 0)
    | split(" ") | {device: .[0], pid: (.[1] | tonumber), rss_kb: (.[2] | tonumber), threads: (.[3] | tonumber),
      pool_threads: (.[4] | tonumber), fds: (.[5] | tonumber)}]}' >"$run/stats/$label.json"
}
sample_agents 1-start

begin "start the traffic: pings by name and iperf3 streams"
# Device d pings the devices `peers` places apart, spread over the network.
declare -a pairs
ping_pair() {
  local d=$1 label=$2 target=$3 out=$run/ping/$2
  # The name resolves through the device's agent (ping resolves it once):
  # the pairs wait for their names side by side.
  # shellcheck disable=SC2016 # the inner shell expands them
  ip netns exec "${ns[$d]}" bash -c '
    for ((i = 0; i < 50; i++)); do
      getent hosts "$1" >/dev/null 2>&1 && break
      sleep 0.2
    done
    exec ping -D -n -i 0.2 -W 1 "$1"' _ "$target" >"$out" 2>&1 &
  extra_pids+=($!)
  ping_pids+=($!)
  pairs+=("$label")
}
ping_pids=()
step_size=$(((devices - 1) / peers))
((step_size >= 1)) || step_size=1
for ((d = 0; d < devices; d++)); do
  for ((j = 0; j < peers; j++)); do
    p=$(((d + 1 + j * step_size) % devices))
    ((p != d)) || continue
    ping_pair "$d" "${names[$d]}-${names[$p]}" "${names[$p]}.vl.internal"
  done
done
ping_pair 2 "${names[2]}-lan" "$DEVNET_LAN_HOST"
iperf_clients=()
# Each stream's ends by name and address (the control server hands out the
# addresses in no particular order: 100.64.0.4 need not be n4).
: >"$run/iperf-streams.tsv"
for ((s = 0; s < iperf; s++)); do
  server=$((devices - 1 - 2 * s)) client=$((devices - 2 - 2 * s))
  printf '%s\t%s\t%s\t%s\t%s\n' "$s" "${names[$client]}" "${overlay[$client]}" "${names[$server]}" \
    "${overlay[$server]}" >>"$run/iperf-streams.tsv"
  say "iperf3 stream $s: ${names[$client]} (${overlay[$client]}) to ${names[$server]} (${overlay[$server]})"
  ip netns exec "${ns[$server]}" iperf3 -s -p 5201 >"$run/iperf-server-$s.out" 2>&1 &
  extra_pids+=($!)
  sleep 0.5
  ip netns exec "${ns[$client]}" iperf3 -c "${overlay[$server]}" -p 5201 -t 86400 -b 2M -i 10 --forceflush \
    >"$run/iperf-client-$s.out" 2>&1 &
  extra_pids+=($!)
  iperf_clients+=($!)
done
# Until every pair had its first answer (at most 15 s).
for ((i = 0; i < 75; i++)); do
  [[ $(grep -l ' bytes from ' "$run"/ping/* 2>/dev/null | wc -l) -lt ${#pairs[@]} ]] || break
  sleep 0.2
done
say "${#pairs[@]} pinging pairs, $iperf iperf3 streams"

# Which device's agent the kill fault of cycle c takes (never n1, the LAN's
# router, whose loss the LAN pair would count).
kill_target() { echo $((1 + ($1 * 7) % (devices - 1))); }
# Which device the remove fault of cycle c takes (never n1 and n2, the LAN's
# routers, nor n3, which pings the LAN).
remove_target() { echo $((3 + (($1 - 1) * 5) % (devices - 3))); }

# Waits until every pinging pair answered within the last second, from
# `least` seconds after `from` (a fault's end) on, and the command `ready`
# (if given) succeeds; at most --settle seconds after `from`.
settle_after() {
  local from=$1 least=$2 ready=${3:-} state
  while :; do
    state=$(tail -qn 1 "$run"/ping/* 2>/dev/null | awk -v from="$from" -v now="$(now)" -v most="$settle" \
      -v least="$least" -v n="${#pairs[@]}" '
      /^\[[0-9.]+\] .* bytes from / { t = substr($1, 2, index($1, "]") - 2) + 0; if (t > now - 1) fresh++ }
      END { print (now - from >= most ? "over" : now - from >= least && fresh == n ? "fresh" : "wait") }')
    [[ $state != over ]] || return 0
    if [[ $state == fresh ]] && { [[ -z $ready ]] || $ready; }; then return 0; fi
    sleep 0.2
  done
}

# How often each agent said that its rendezvous and relay links are back up
# (once per recovery), one count a line in the order of the devices. One
# grep reads every log.
links_back() {
  local d files=()
  for ((d = 0; d < devices; d++)); do files+=("$run/${names[$d]}"/agent.log*); done
  { grep -c 'msg="rendezvous or relay link is back up"' /dev/null "${files[@]}" 2>/dev/null || true; } | awk -F: -v run="$run/" '
    FNR == 1 && $1 == "/dev/null" { next }
    { dev = substr($1, length(run) + 1); sub(/\/.*/, "", dev); count[dev] += $NF }
    END { for (d = 1; d <= n; d++) print count["n" d] + 0 }' n="$devices"
}
# Whether every agent said so more often than `links_before` holds.
links_all_back() {
  paste -d' ' <(printf '%s\n' "$links_before") <(links_back) | awk '$2 <= $1 { exit 1 }'
}

# Every device's own key and name ("<key> <name>" lines) into <out>, from
# each agent's `veltrana info` (all at once: each takes seconds on a loaded
# machine).
device_keys() {
  local out=$1 d pids=()
  for ((d = 0; d < devices; d++)); do
    vt "$d" info --json 2>/dev/null | jq -r '"\(.deviceKey) \(.dnsName | split(".")[0])"' >"$out.$d" 2>/dev/null &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  cat "$out".* >"$out" 2>/dev/null
  rm -f "$out".*
}
# From the agents' logs (keys: a device_keys file), per pair side
# (device-peer) whose traffic went over its ICE path before `from` (the
# block) and left it before `to` (its end; a pair on one LAN keeps it):
# seconds from `from` to that move and from `to` to its switch back to ICE
# ("-" when none), tab-separated. The logs give whole seconds; a line counts
# at the end of its second.
paths_record() {
  local keys=$1 from=$2 to=$3 d files=()
  for ((d = 0; d < devices; d++)); do files+=("$run/${names[$d]}"/agent.log); done
  grep -H -e 'msg="switching traffic to the ICE path"' -e 'msg="ICE path down' -e 'msg="traffic now flows through the relay"' \
    -e 'msg="the device connection has fully stopped"' "${files[@]}" 2>/dev/null | awk -v OFS='\t' -v run="$run/" \
    -v from="$from" -v to="$to" -v keys="$keys" '
    # Seconds since 1970 of a log time such as 2026-03-01T14:05:09+01:00.
    function epoch(ts, y, m, d, z, days, off) {
      y = substr(ts, 1, 4) + 0; m = substr(ts, 6, 2) + 0; d = substr(ts, 9, 2) + 0; z = substr(ts, 20)
      if (m <= 2) { y--; m += 9 } else m -= 3
      days = 365 * y + int(y / 4) - int(y / 100) + int(y / 400) + int((153 * m + 2) / 5) + d - 1 - 719468
      off = (z == "Z" || z == "") ? 0 : (substr(z, 1, 1) == "-" ? -1 : 1) * (substr(z, 2, 2) * 3600 + substr(z, 5, 2) * 60)
      return days * 86400 + substr(ts, 12, 2) * 3600 + substr(ts, 15, 2) * 60 + substr(ts, 18, 2) - off
    }
    BEGIN { while ((getline line < keys) > 0) { split(line, kv, " "); name[kv[1]] = kv[2] } }
    {
      dev = substr($0, length(run) + 1); sub(/\/.*/, "", dev)
      if (!match($0, /device="[^"]*"/)) next
      peer = name[substr($0, RSTART + 8, RLENGTH - 9)]
      if (peer == "" || !match($0, /time=[^ ]*/)) next
      t = epoch(substr($0, RSTART + 5, RLENGTH - 5)) + 1
      side = dev "-" peer
      ice = index($0, "msg=\"switching traffic to the ICE path\"") > 0
      if (t <= from) { direct[side] = ice; next }
      if (!ice && !(side in relayed) && t - 1 < to) relayed[side] = t - from
      if (ice && t > to && !(side in back)) back[side] = t - to
    }
    END {
      for (side in relayed) if (direct[side]) print side, relayed[side], (side in back ? back[side] : "-")
    }'
}
# Whether every such pair side of the running udp-block fault is direct again.
paths_all_direct() {
  paths_record "$run/faults/keys-$c" "$start_t" "$restore" | awk -F'\t' '{ n++ } $3 == "-" { missing = 1 } END { exit n && !missing ? 0 : 1 }'
}

# Sets `restore` (when the fault ended) after running fault `name` of cycle c,
# and `away` (the devices the fault takes away, "lan" for the LAN host:
# their pairs are expected to lose pings) and `down_t` (when they were gone).
run_fault() {
  local name=$1 c=$2 n k
  case $name in
    control | rendezvous | relay | stun)
      devnet_command "stop $name"
      sleep "$hold"
      restore=$(now)
      devnet_command "start $name"
      ;;
    kill)
      k=$(kill_target "$c")
      device_state "$k" >"$run/faults/kill-$c-before"
      kill -KILL "${agent_pids[$k]}"
      wait "${agent_pids[$k]}" 2>/dev/null || true
      sleep 1
      device_state "$k" >"$run/faults/kill-$c-crashed"
      sleep "$((hold > 1 ? hold - 1 : 0))"
      restore=$(now)
      rm -f "${sock[$k]}"
      devnet_agent "$k"
      devnet_wait_socket "$k"
      echo "${names[$k]}" >"$run/faults/kill-$c-device"
      fault_detail=${names[$k]}
      ;;
    netem)
      # A kernel without netem gets the loss from nftables, and no jitter.
      if ip netns exec "$DEVNET_HUB" tc qdisc add dev dn1 root netem delay 50ms 50ms loss 5% 2>/dev/null; then
        for ((n = 2; n <= devices; n++)); do
          ip netns exec "$DEVNET_HUB" tc qdisc add dev "dn$n" root netem delay 50ms 50ms loss 5%
        done
        sleep "$hold"
        restore=$(now)
        for ((n = 1; n <= devices; n++)); do ip netns exec "$DEVNET_HUB" tc qdisc del dev "dn$n" root; done
      else
        fault_detail="5 % loss by nftables, no jitter: the kernel has no netem"
        ip netns exec "$DEVNET_HUB" nft -f - <<'NFT'
table ip soakloss {
  chain forward {
    type filter hook forward priority -5;
    numgen random mod 100 < 5 drop
  }
  chain input {
    type filter hook input priority -5;
    iifname "dn*" numgen random mod 100 < 5 drop
  }
  chain output {
    type filter hook output priority -5;
    oifname "dn*" numgen random mod 100 < 5 drop
  }
}
NFT
        sleep "$hold"
        restore=$(now)
        ip netns exec "$DEVNET_HUB" nft delete table ip soakloss
      fi
      ;;
    nat-rebind)
      for ((n = 1; n <= devices; n++)); do
        local var=DEVNET_ROUTER_$n
        ip netns exec "${!var}" conntrack -F >/dev/null 2>&1
      done
      restore=$(now)
      sleep "$hold"
      ;;
    udp-block)
      device_keys "$run/faults/keys-$c"
      start_t=$(now)
      ip netns exec "$DEVNET_HUB" nft -f - <<'NFT'
table ip soak {
  chain forward {
    type filter hook forward priority -10;
    ip saddr 10.88.0.0/16 ip daddr 10.88.0.0/16 meta l4proto udp drop
  }
}
NFT
      sleep "$hold"
      restore=$(now)
      ip netns exec "$DEVNET_HUB" nft delete table ip soak
      ;;
    policy)
      grep -v 'tcp 22$' "$run/policy" >"$run/policy.new"
      cp "$run/policy" "$run/policy.full"
      mv "$run/policy.new" "$run/policy"
      devnet_command "reload control"
      sleep "$hold"
      restore=$(now)
      cp "$run/policy.full" "$run/policy"
      devnet_command "reload control"
      ;;
    remove)
      k=$(remove_target "$c")
      vt "$k" logout --yes >>"$run/${names[$k]}/logout.out" 2>&1 ||
        die "veltrana logout of ${names[$k]} failed: $(tail -n 3 "$run/${names[$k]}/logout.out")"
      down_t=$(now)
      # What the agent set up goes with the sign-out; the device's state is
      # taken once it equals the one before the agent, or at the end of the
      # hold.
      for ((n = 0; n < hold * 5; n++)); do
        device_state "$k" >"$run/faults/remove-$c-removed"
        cmp -s "$run/faults/remove-$c-removed" "$run/${names[$k]}/state-before-agent" && break
        sleep 0.2
      done
      sleep "$(awk -v h="$hold" -v d="$down_t" -v n="$(now)" 'BEGIN { w = h - (n - d); print (w > 0 ? w : 0) }')"
      restore=$(now)
      join "$k"
      [[ $(cat "$run/${names[$k]}/start.rc") == 0 ]] ||
        die "veltrana start of ${names[$k]} after its removal failed: $(tail -n 3 "$run/${names[$k]}/start.out")"
      echo "${names[$k]}" >"$run/faults/remove-$c-device"
      fault_detail=${names[$k]} away=${names[$k]}
      ;;
    ha)
      vt 0 stop >>"$run/${names[0]}/stop.out" 2>&1 ||
        die "veltrana stop of ${names[0]} failed: $(tail -n 3 "$run/${names[0]}/stop.out")"
      down_t=$(now)
      sleep "$hold"
      restore=$(now)
      vt 0 start >>"$run/${names[0]}/start.out" 2>&1 ||
        die "veltrana start of ${names[0]} failed: $(tail -n 3 "$run/${names[0]}/start.out")"
      fault_detail="${names[0]} stopped" away="${names[0]},lan"
      ;;
    *) die "no fault $name" ;;
  esac
}

: >"$run/faults.tsv"
: >"$run/paths.tsv"
: >"$run/ended.tsv"
agent_ended=()
middle=$(((cycles + 1) / 2))
for ((c = 1; c <= cycles; c++)); do
  for f in "${faults[@]}"; do
    begin "cycle $c of $cycles: fault $f"
    start_t=$(now)
    restore="" fault_detail="" away="" down_t=""
    if [[ $f == relay ]]; then links_before=$(links_back); fi
    run_fault "$f" "$c"
    # After the relay's restart the period also waits for every agent's
    # relay link, so that the next fault finds it back.
    if [[ $f == relay ]]; then
      settle_after "${restore:-$start_t}" 3 links_all_back
    elif [[ $f == udp-block ]]; then
      # The direct paths are back too, so that the next fault finds them.
      settle_after "$restore" 3 paths_all_direct
      paths_record "$run/faults/keys-$c" "$start_t" "$restore" | sed "s/^/$f\t$c\t/" >>"$run/paths.tsv"
    else
      settle_after "${restore:-$start_t}" 3
    fi
    end_t=$(now)
    # An agent that ended by itself or by a signal from outside the run (not
    # the kill fault, which starts it again) is reported as such, not taken
    # for what a fault did to the network.
    for ((d = 0; d < devices; d++)); do
      [[ -z ${agent_ended[$d]:-} ]] || continue
      kill -0 "${agent_pids[$d]}" 2>/dev/null && continue
      agent_ended[d]=1
      printf '%s\t%s\t%s\n' "${names[$d]}" "$c" "$f" >>"$run/ended.tsv"
      say "the agent of ${names[$d]} ended during cycle $c ($f): $(tail -n 2 "$run/${names[$d]}/serve.out" | tr '\n' ' ')" >&2
    done
    if [[ $f == kill ]]; then device_state "$(kill_target "$c")" >"$run/faults/kill-$c-after"; fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$f" "$c" "$start_t" "$restore" "$end_t" "$fault_detail" "$away" \
      "$down_t" >>"$run/faults.tsv"
    say "held ${hold} s, settled $(awk -v e="$end_t" -v r="${restore:-$start_t}" 'BEGIN { printf "%.1f", e - r }') s"
  done
  if ((c == 1)); then sample_agents 2-after-first-cycle; fi
  if ((c == middle && cycles > 2)); then sample_agents 3-middle; fi
done
sample_agents 4-end

begin "stop the traffic and collect the records"
step=""
for pid in "${ping_pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
for pid in "${ping_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
iperf_alive=0
for pid in "${iperf_clients[@]}"; do kill -0 "$pid" 2>/dev/null && iperf_alive=$((iperf_alive + 1)); done

# Per fault and pair: the longest time between two replies in the fault's
# window (from its start to the end of its settle period; the last reply
# before the window counts as its start), and, for a pair without a reply in
# the second before the fault ended, the time from that end to its first
# reply (also when that came after the window; never: until the pings
# stopped), and the longest time between two replies from the fault's start
# to its end (the failover time of the LAN's pair in the ha fault). A pair is
# affected by a gap over a second (five pings). A pair
# that never had a reply before the first fault is left out of the faults'
# figures and listed on its own ("never", with the last line of its ping).
awk -F'\t' -v OFS='\t' '
  FILENAME == ARGV[1] { nf++; fname[nf] = $1; fcycle[nf] = $2; fs[nf] = $3; fr[nf] = ($4 == "" ? $3 : $4); fe[nf] = $5; next }
  FNR == 1 { pair = FILENAME; sub(/.*\//, "", pair); pairs[++np] = pair }
  /^\[[0-9.]+\] .* bytes from / { t = substr($1, 2, index($1, "]") - 2) + 0; n[pair]++; ts[pair, n[pair]] = t; if (t > last) last = t }
  { tail[pair] = $0 }
  END {
    for (q = 1; q <= np; q++) {
      pair = pairs[q]
      if (n[pair] == 0 || ts[pair, 1] > fs[1]) { never[pair] = 1; print "never", 0, pair, 0, 0, tail[pair] }
    }
    # The faults come in time order: the scan of a pair starts at its first
    # reply later than a second before the start of the fault (a cursor that
    # only goes on) and ends at the first reply after the window, so that the
    # hours of pings of the long mode are not read in full for each fault.
    for (f = 1; f <= nf; f++) {
      for (q = 1; q <= np; q++) {
        pair = pairs[q]
        if (pair in never) continue
        if (!(pair in from)) from[pair] = 1
        while (from[pair] <= n[pair] && ts[pair, from[pair]] <= fs[f] - 1) from[pair]++
        prev = from[pair] > 1 ? ts[pair, from[pair] - 1] : fs[f]; gap = 0; rec = -1; downAtRestore = 1; held = 0
        for (i = from[pair]; i <= n[pair]; i++) {
          t = ts[pair, i]
          if (t > fr[f] - 1 && t <= fr[f]) downAtRestore = 0
          if (t > fr[f] && rec < 0) rec = downAtRestore ? t - fr[f] : 0
          if (t <= fs[f]) { prev = t; continue }
          if (t > fe[f]) break
          if (t - prev > gap) gap = t - prev
          if (t <= fr[f] && t - prev > held) held = t - prev
          if (t > fr[f] && prev <= fr[f] && fr[f] - prev > held) held = fr[f] - prev
          prev = t
        }
        if (fe[f] - prev > gap) gap = fe[f] - prev
        if (prev <= fr[f] && fr[f] - prev > held) held = fr[f] - prev
        if (rec < 0) rec = (n[pair] > 0 && ts[pair, n[pair]] > last ? ts[pair, n[pair]] : last) - fr[f]
        print fname[f], fcycle[f], pair, sprintf("%.2f", gap), sprintf("%.2f", rec), sprintf("%.2f", held)
      }
    }
  }' "$run/faults.tsv" "$run"/ping/* >"$run/gaps.tsv"

# Loss of every pinging pair, from ping's own count.
loss_json=$(cat "$run"/ping/* | awk '
  / packets transmitted, / { sent += $1; got += $4 }
  END { printf "{\"sent\": %d, \"received\": %d, \"loss_percent\": %.3f}", sent, got, sent ? 100 * (sent - got) / sent : 0 }')

# Error-level log lines and sanitizer reports of the agents.
: >"$run/errors.txt"
: >"$run/sanitizer.txt"
for ((d = 0; d < devices; d++)); do
  dir=$run/${names[$d]}
  grep -hE ' level=(error|fatal|panic) ' "$dir"/agent.log* 2>/dev/null | sed "s/^/${names[$d]}: /" >>"$run/errors.txt" || true
  grep -hE 'ERROR: (AddressSanitizer|LeakSanitizer|ThreadSanitizer)|runtime error: |WARNING: ThreadSanitizer' \
    "$dir/serve.out" 2>/dev/null | sed "s/^/${names[$d]}: /" >>"$run/sanitizer.txt" || true
done
flows=$(wc -l <"${DEVNET_FLOW_RECORDS:-/dev/null}" 2>/dev/null || echo 0)

# What a crashed agent left on its device differs from what it set up again.
: >"$run/kill-diff.txt"
for before in "$run"/faults/kill-*-before; do
  [[ -f $before ]] || continue
  c=${before%-before}
  c=${c##*kill-}
  diff "$before" "$run/faults/kill-$c-after" >>"$run/kill-diff.txt" && continue
  say "kill in cycle $c: the device of $(cat "$run/faults/kill-$c-device") differs from before the crash" >&2
done
# What a removed device kept of what its agent had set up.
: >"$run/remove-diff.txt"
for removed in "$run"/faults/remove-*-removed; do
  [[ -f $removed ]] || continue
  c=${removed%-removed}
  c=${c##*remove-}
  dev=$(cat "$run/faults/remove-$c-device")
  diff "$run/$dev/state-before-agent" "$removed" >>"$run/remove-diff.txt" && continue
  say "remove in cycle $c: the device of $dev differs from before its agent started" >&2
done

keep_run_logs

begin "remove everything and look at what is left"
our_pids=("${agent_pids[@]}" "${extra_pids[@]}" "$devnet_pid")
mapfile -t our_ns <"$run/namespaces"
devnet_teardown
: >"$run/left.txt"
# Each listing is taken once: a program per name checked costs seconds on a
# loaded machine.
netns_now=$(ip netns list 2>/dev/null | awk '{print $1}')
links_now=$(ip -o link show 2>/dev/null | awk -F': ' '{sub(/@.*/, "", $2); print $2}')
routes_now=$(ip route show table all 2>/dev/null || true)
for n in "${our_ns[@]}"; do
  [[ -n $n ]] || continue
  grep -qxF -- "$n" <<<"$netns_now" && echo "namespace $n" >>"$run/left.txt"
  [[ -e /etc/netns/$n ]] && echo "resolver folder /etc/netns/$n" >>"$run/left.txt"
done
for i in "${ifaces[@]}"; do
  grep -qxF -- "$i" <<<"$links_now" && echo "link $i" >>"$run/left.txt"
  [[ -e /var/run/wireguard/$i.sock ]] && echo "configuration socket /var/run/wireguard/$i.sock" >>"$run/left.txt"
  grep -qw -- "$i" <<<"$routes_now" && echo "routes over $i" >>"$run/left.txt"
done
for pid in "${our_pids[@]}"; do
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null && echo "process $pid" >>"$run/left.txt"
done
# (the glob is expanded before grep starts, so grep is not among them)
for f in $(grep -lsF -- "$run" /proc/[0-9]*/cmdline || true); do
  p=${f%/cmdline}
  echo "process ${p#/proc/}: $(tr '\0' ' ' <"$f" 2>/dev/null)" >>"$run/left.txt"
done
[[ $(sha256sum /etc/resolv.conf | cut -d' ' -f1) == "$resolv_before" ]] || echo "/etc/resolv.conf changed" >>"$run/left.txt"
for f in /etc/resolv.conf?* /etc/.[0-9]*resolv.conf; do
  if [[ -e $f ]] && ! grep -qxF -- "$f" <<<"$resolv_others"; then echo "resolver file $f" >>"$run/left.txt"; fi
done

# The summary.
step=""
jq -n \
  --argjson devices "$devices" --argjson cycles "$cycles" --argjson hold "$hold" --argjson settle "$settle" \
  --argjson mesh "$mesh_s" --argjson pairs "${#pairs[@]}" --argjson loss "$loss_json" \
  --argjson flows "$flows" --argjson iperf "$iperf" --argjson iperf_alive "$iperf_alive" \
  --rawfile gaps "$run/gaps.tsv" --rawfile faults "$run/faults.tsv" --rawfile errors "$run/errors.txt" \
  --rawfile sanitizer "$run/sanitizer.txt" --rawfile left "$run/left.txt" --rawfile killdiff "$run/kill-diff.txt" \
  --rawfile removediff "$run/remove-diff.txt" --rawfile paths "$run/paths.tsv" \
  --rawfile streams "$run/iperf-streams.tsv" --rawfile ended "$run/ended.tsv" \
  --slurpfile stats <(cat "$run"/stats/*.json) '
  def lines($s): $s | split("\n") | map(select(length > 0));
  (lines($gaps) | map(split("\t")) | map(select(.[0] == "never") | {pair: .[2], last_line: .[5]})) as $never
  | (lines($paths) | map(split("\t") | {fault: .[0], cycle: (.[1] | tonumber), side: .[2],
    relayed: (.[3] | tonumber), direct: (if .[4] == "-" then null else .[4] | tonumber end)})) as $p
  | (lines($gaps) | map(split("\t") | select(.[0] != "never") | {fault: .[0], cycle: (.[1] | tonumber), pair: .[2], gap: (.[3] | tonumber),
    recovery: (.[4] | tonumber), held: (.[5] | tonumber)})) as $g
  | {
      devices: $devices, cycles: $cycles, hold_s: $hold, settle_s: $settle, pinging_pairs: $pairs,
      time_to_full_mesh_s: $mesh,
      pairs_never_answered: $never,
      faults: [lines($faults)[] | split("\t") | . as $f
        | ($g | map(select(.fault == $f[0] and .cycle == ($f[1] | tonumber)))) as $rows
        # The pairs of the devices the fault took away, and the others.
        | (($f[6] // "") | split(",") | map(select(length > 0))) as $away
        | ($rows | map(select((.pair | split("-")) as $ends | any($away[]; . as $a | $ends | index($a))))) as $theirs
        | ($rows | map(select((.pair | split("-")) as $ends | all($away[]; . as $a | $ends | index($a) | not)))) as $others
        | {fault: $f[0], cycle: ($f[1] | tonumber), detail: (if ($f[5] // "") == "" then null else $f[5] end),
           longest_gap_s: ($rows | map(.gap) | max),
           longest_gap_pair: ($rows | max_by(.gap) | .pair),
           pairs_affected: ($rows | map(select(.gap > 1)) | length),
           slowest_recovery_s: ($rows | map(.recovery) | max),
           affected: ($rows | map(select(.gap > 1)) | sort_by(-.gap) | .[:10] | map({pair, gap, recovery}))}
        + (if ($away | length) == 0 then {} else
            {away: $away, away_pairs: ($theirs | length),
             # A stream with an end taken away stalls until that end is back.
             iperf_streams_away: (lines($streams) | map(split("\t")) | map(select(.[1] as $c | .[3] as $s
               | any($away[]; . == $c or . == $s)) | .[0] | tonumber)),
             away_pairs_slowest_recovery_s: ($theirs | map(.recovery) | max),
             others_affected: ($others | map(select(.gap > 1)) | length),
             others_longest_gap_s: ($others | map(.gap) | max // 0)} end)
        + (if $f[0] == "ha" then {failover_s: ($rows | map(select(.pair | endswith("-lan")) | .held) | max)} else {} end)
        # Per pair side that was direct before the block and left its ICE
        # path: when (from the block) and when it was direct again (from
        # its end; null: not by the end of the settle period).
        + (if $f[0] == "udp-block" then
            ($p | map(select(.fault == $f[0] and .cycle == ($f[1] | tonumber)))) as $sides
            | {moved_sides: ($sides | length),
               slowest_to_relay_s: ($sides | map(.relayed) | max),
               slowest_direct_again_s: ($sides | map(.direct) | if any(. == null) then null else max end),
               never_direct_again: ($sides | map(select(.direct == null) | .side)),
               slowest_sides: ($sides | sort_by(-(.direct // 1e9)) | .[:5] | map({side, relayed, direct}))}
          else {} end)],
      ping: $loss,
      iperf_streams: $iperf, iperf_streams_alive_at_end: $iperf_alive,
      iperf_stream_ends: (lines($streams) | map(split("\t") | {stream: (.[0] | tonumber), client: .[1],
        client_address: .[2], server: .[3], server_address: .[4]})),
      flow_records: $flows,
      agents: $stats,
      error_log_lines: lines($errors),
      sanitizer_reports: lines($sanitizer),
      agents_ended: (lines($ended) | map(split("\t") | {device: .[0], cycle: (.[1] | tonumber), during: .[2]})),
      crash_leftovers: lines($killdiff),
      removal_leftovers: lines($removediff),
      left_on_host: lines($left)
    }' >"$summary"

# The goals; each miss is printed.
# The pools' caps: a worker per processor the system has, and the blocking
# pool's eight.
pool_cap=$(($(nproc --all) + 8))
misses=$(jq -r --argjson settle "$settle" --argjson pool_cap "$pool_cap" '
  (.time_to_full_mesh_s > 30 | if . then "full mesh took more than 30 s" else empty end),
  (.pairs_never_answered[] | "\(.pair) never answered by name: \(.last_line)"),
  (.faults[] | select((.fault == "control" or .fault == "rendezvous" or .fault == "relay" or .fault == "stun")
     and .pairs_affected > 0) | "\(.fault) restart (cycle \(.cycle)): \(.pairs_affected) pairs lost connectivity, longest \(.longest_gap_s) s (\(.longest_gap_pair))"),
  (.faults[] | select(.fault == "kill" and .slowest_recovery_s > 10) | "kill -9 of \(.detail) (cycle \(.cycle)): a pair pinged again only \(.slowest_recovery_s) s after the restart"),
  (.faults[] | select(.fault == "nat-rebind" and .longest_gap_s > 5) | "NAT rebinding (cycle \(.cycle)): a pair could not ping for \(.longest_gap_s) s (\(.longest_gap_pair))"),
  (.faults[] | select(.fault == "udp-block" and .longest_gap_s > 6) | "UDP blocked (cycle \(.cycle)): a pair could not ping for \(.longest_gap_s) s (\(.longest_gap_pair))"),
  (.faults[] | select(.fault == "udp-block" and .moved_sides == 0) | "UDP blocked (cycle \(.cycle)): no pair side left a direct path"),
  (.faults[] | select(.fault == "udp-block" and .slowest_to_relay_s > 6)
     | "UDP blocked (cycle \(.cycle)): a pair side left its direct path only \(.slowest_to_relay_s) s after the block"),
  (.faults[] | select(.fault == "udp-block") | (.never_direct_again | length) as $n | select($n > 0 or .slowest_direct_again_s > 10)
     | if $n > 0 then "UDP blocked (cycle \(.cycle)): \($n) pair sides were not direct again by the end of the settle period (\(.never_direct_again[:5] | join(" ")))"
       else "UDP blocked (cycle \(.cycle)): a pair side was direct again only \(.slowest_direct_again_s) s after the block ended (\(.slowest_sides[0].side))" end),
  (.faults[] | select(.fault == "policy" and .pairs_affected > 0) | "policy change (cycle \(.cycle)): \(.pairs_affected) pairs lost connectivity"),
  (.faults[] | select((.fault == "remove" or .fault == "ha") and .others_affected > 0)
     | "\(.fault) of \(.detail) (cycle \(.cycle)): \(.others_affected) pairs of other devices lost connectivity, longest \(.others_longest_gap_s) s"),
  (.faults[] | select(.fault == "remove" and .away_pairs_slowest_recovery_s > $settle)
     | "removal of \(.detail) (cycle \(.cycle)): its pairs pinged again only \(.away_pairs_slowest_recovery_s) s after it joined again"),
  (.faults[] | select(.fault == "ha" and .failover_s > 3) | "HA failover (cycle \(.cycle)): the LAN did not answer for \(.failover_s) s after n1 stopped"),
  (if (.removal_leftovers | length) > 0 then "a removed device differs from before its agent started" else empty end),
  (.agents_ended[] | "the agent of \(.device) ended by itself or from outside the run (found after \(.during), cycle \(.cycle)): the faults after it count its pairs as lost"),
  (if (.crash_leftovers | length) > 0 then "a restarted agent\u0027s device differs from before its crash" else empty end),
  (if (.sanitizer_reports | length) > 0 then "\(.sanitizer_reports | length) sanitizer report lines" else empty end),
  (if (.left_on_host | length) > 0 then "left on the host: \(.left_on_host | join(", "))" else empty end),
  (.agents as $a | ($a | map(select(.label == "after-first-cycle")) | .[0]) as $base
   | ($a | map(select(.label == "end")) | .[0]) as $last
   | if $base and $last and .cycles > 1 then
       [range(0; $last.agents | length) as $i | $last.agents[$i] as $e | $base.agents[$i] as $b
        | select($e.rss_kb > $b.rss_kb * 1.1 or $e.threads > $b.threads * 1.1 or $e.fds > $b.fds)
        | "\($e.device): RSS \($b.rss_kb) -> \($e.rss_kb) kB, threads \($b.threads) -> \($e.threads), descriptors \($b.fds) -> \($e.fds)"][]
     else empty end)
  ,([.agents[].agents[] | select(.pool_threads > $pool_cap)] | unique_by(.device)[]
     | "\(.device): \(.pool_threads) pool threads, more than the pools allow (\($pool_cap))")
' "$summary")

say ""
say "==> summary ($summary)"
jq -r 'def pad($n): tostring | . + " " * ($n - length);
  "  \(.devices) devices, \(.pinging_pairs) pinging pairs, full mesh \(.time_to_full_mesh_s) s after the last start",
  "  ping: \(.ping.sent) sent, \(.ping.received) answered, loss \(.ping.loss_percent) %; flow records: \(.flow_records); iperf3 streams alive at the end: \(.iperf_streams_alive_at_end) of \(.iperf_streams)\(.iperf_stream_ends | map(" (\(.stream): \(.client) to \(.server))") | join(""))",
  "  fault       cycle  longest gap  pairs affected  slowest recovery  pair of the longest gap",
  (.faults[] | "  \(.fault | pad(11)) \(.cycle | pad(6)) \("\(.longest_gap_s) s" | pad(12)) \(.pairs_affected | pad(15)) \("\(.slowest_recovery_s) s" | pad(17)) \(.longest_gap_pair)\(if .detail then " (\(.detail))" else "" end)\(if .away then "; other pairs affected: \(.others_affected), its pairs again after \(.away_pairs_slowest_recovery_s) s\(if (.iperf_streams_away | length) > 0 then ", it ends iperf3 stream \(.iperf_streams_away | map(tostring) | join(" "))" else "" end)" else "" end)\(if .failover_s then "; failover \(.failover_s) s" else "" end)\(if .fault == "udp-block" then "; \(.moved_sides) pair sides left the direct path within \(.slowest_to_relay_s) s, direct again within \(.slowest_direct_again_s // "never") s" else "" end)"),
  "  agents (min / max): " + ([.agents[] | "\(.label): RSS \([.agents[].rss_kb] | min)-\([.agents[].rss_kb] | max) kB, threads \([.agents[].threads] | min)-\([.agents[].threads] | max) and pool threads \([.agents[].pool_threads] | min)-\([.agents[].pool_threads] | max), descriptors \([.agents[].fds] | min)-\([.agents[].fds] | max)"] | join("; ")),
  "  pairs that never answered by name: \(.pairs_never_answered | length) \(.pairs_never_answered | map(.pair) | join(" "))",
  "  error-level log lines: \(.error_log_lines | length); sanitizer report lines: \(.sanitizer_reports | length); left on the host: \(.left_on_host | length)"
' "$summary"
if [[ -n $misses ]]; then
  say ""
  say "goals missed:"
  while IFS= read -r m; do say "  $m"; done <<<"$misses"
  [[ -n $report_only ]] || exit 1
else
  say "every goal met"
fi
