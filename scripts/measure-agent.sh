#!/usr/bin/env bash
# Measures a real agent on the development network of scripts/run.sh:
#
#   bash scripts/measure-agent.sh [--peers N] [--window SECONDS] [--no-backtraces]
#
# 1. the threads of one agent ("measured") with one connected peer, then with
#    N connected peers (default 10): their number, how many are idle (no CPU
#    time, utime+stime, over the window, default 5 s) and how many did not
#    even wake up (no context switch over the window), by role. The role of a
#    thread is its name (/proc/<pid>/task/*/comm) and, unless --no-backtraces,
#    what its stack shows (one `gdb -batch` look at all threads after the
#    window): "gRPC" when a frame is gRPC's, else the innermost function of
#    ours; and what it waits in, from /proc/<pid>/task/*/syscall: "futex"
#    (a lock or condition), "futex, timed" (with a deadline: it sleeps on the
#    clock), "poll"/"epoll" (with "N ms" when it polls with a timeout),
#    "sleep", "read", "accept"; "wakes" counts its context switches over the
#    window (a thread that wakes while the agent is idle sleeps on a clock or
#    polls);
# 2. a device ("hung") whose `veltrana start` waits on a control server that
#    accepts TCP and never answers (a listener in its own namespace):
#    the time `veltrana info` takes to answer meanwhile (five calls; from
#    its connection to the agent's socket to its first output, seen by
#    strace, so that the start of the command line, measured apart with
#    `veltrana version`, does not count), and the time from the connection of
#    `veltrana stop` until that start has ended; the threads of that agent
#    before its start and while the start waits.
#
# Prints a table of each and removes everything it made, also when a step
# fails or the run is interrupted (as scripts/run.sh does). Not a test: it
# only fails when a measurement could not be made, never on the figures.
# Needs root (namespaces), strace and, for the roles, gdb.
#
# VL_RUN_BUILD_DIR: use the binaries of this build tree; nothing is installed
# or built.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

peers=10
window=5
backtraces=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --peers) peers=$2 && shift 2 ;;
    --window) window=$2 && shift 2 ;;
    --no-backtraces) backtraces="" && shift ;;
    -h | --help) sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' && exit 0 ;;
    *) echo "measure: unknown option $1 (see --help)" >&2 && exit 2 ;;
  esac
done
[[ $peers =~ ^[0-9]+$ && $peers -ge 1 && $peers -le 60 ]] || { echo "measure: --peers 1..60" >&2 && exit 2; }
[[ $window =~ ^[0-9]+$ && $window -ge 1 ]] || { echo "measure: --window: whole seconds, at least 1" >&2 && exit 2; }

prog=measure
# shellcheck source=scripts/devnet-lib.sh
source "$here/scripts/devnet-lib.sh"
devnet_traps

[[ $(id -u) -eq 0 ]] || die "the measurement makes network namespaces and needs root"
if [[ -n $backtraces ]] && ! command -v gdb >/dev/null; then
  say "measure: no gdb: the threads are listed by name only"
  backtraces=""
fi

command -v strace >/dev/null || die "strace is needed to time the answers (apt-get install strace)"

devnet_binaries
devnet_run_folder vlt-measure

# Device 0 is measured, 1..peers are its peers, the last one starts against
# the silent server.
hung=$((peers + 1))
names=(measured)
for ((d = 1; d <= peers; d++)); do names[d]=peer$d; done
names[hung]=hung

begin "start the development network with $((peers + 2)) device namespaces"
devnet_start --devices $((peers + 2)) --tag "m$$"
cat "$run/devnet.log"

begin "run the agent of each device"
for ((d = 0; d <= hung; d++)); do
  devnet_device "$d"
  ifaces[d]=vl$$n$d
  logs+=("agent of ${names[$d]}:$run/${names[$d]}/agent.log")
  devnet_agent "$d"
done
for ((d = 0; d <= hung; d++)); do devnet_wait_socket "$d"; done
say "$((hung + 1)) agents serve; the measured one is pid ${agent_pids[0]} in ${ns[0]}"

join() {
  local d=$1 rc=0
  # In the background, so that the function itself is not redirected.
  vt "$d" start --enrollment-key "$key" --management-url "$DEVNET_MANAGEMENT_URL" \
    --interface-name "${ifaces[$d]}" --hostname "${names[$d]}" >>"$run/${names[$d]}/start.out" 2>&1 &
  wait $! || rc=$?
  [[ $rc -eq 0 ]] || die "veltrana start of ${names[$d]} failed: $(tail -n 3 "$run/${names[$d]}/start.out")"
}

# Waits until the measured agent shows `want` of `want` devices connected.
wait_connected() {
  local want=$1 i have=""
  for ((i = 0; i < 240; i++)); do
    have=$(vt 0 info 2>/dev/null | sed -n 's/^ *Devices *\([0-9]* of [0-9]*\) connected.*/\1/p' || true)
    [[ $have == "$want of $want" ]] && return 0
    sleep 0.5
  done
  die "the measured agent has ${have:-no} devices connected after 120 s, not $want of $want"
}

# Writes into `file` one line per thread of `pid`: tid, name, state, CPU
# ticks, context switches, wchan, the system call it is in with its
# arguments (commas). (The files are written by single commands, never by
# redirecting a function: an interruption's clean-up runs between commands
# and must print to the terminal, not into such a file.)
snapshot() {
  local pid=$1 file=$2 t tid comm stat rest st ticks sw wchan sc lines=""
  for t in /proc/"$pid"/task/*; do
    tid=${t##*/}
    comm=$(cat "$t/comm" 2>/dev/null) || continue
    stat=$(cat "$t/stat" 2>/dev/null) || continue
    rest=${stat##*) }
    # shellcheck disable=SC2086
    set -- $rest
    st=$1
    ticks=$((${12} + ${13}))
    sw=$(awk '/ctxt_switches/ {n += $2} END {print n + 0}' "$t/status" 2>/dev/null || echo 0)
    wchan=$(tr -d '\0' <"$t/wchan" 2>/dev/null || true)
    sc=$(tr ' ' ',' <"$t/syscall" 2>/dev/null || true)
    lines+=$(printf '%s|%s|%s|%s|%s|%s|%s' "$tid" "${comm// /_}" "$st" "$ticks" "$sw" "${wchan:--}" "${sc:--}")$'\n'
  done
  printf '%s' "$lines" >"$file"
}

# Writes into `file` tid|role from one look at the stacks of all threads of
# `pid`: "gRPC" when a frame is gRPC's, else the innermost function of ours.
roles() {
  local pid=$1 file=$2
  : >"$file"
  [[ -n $backtraces ]] || return 0
  timeout 120 gdb -p "$pid" -batch -nx -ex 'set pagination off' -ex 'set print frame-arguments none' \
    -ex 'thread apply all bt 40' 2>/dev/null </dev/null | awk '
      function flush() {
        if (tid != "") print tid "|" (grpc ? "gRPC" : (ours != "" ? ours : "other"))
      }
      /^Thread [0-9]+ .*LWP [0-9]+/ {
        flush()
        match($0, /LWP [0-9]+/); tid = substr($0, RSTART + 4, RLENGTH - 4)
        grpc = 0; ours = ""
        next
      }
      /^#[0-9]+ / {
        f = $0
        sub(/^#[0-9]+ +(0x[0-9a-f]+ in )?/, "", f)
        sub(/ \(.*$/, "", f)
        if (f ~ /grpc|gpr_/ && f !~ /^vl::/) grpc = 1
        if (ours == "" && f ~ /^vl::/) {
          sub(/<.*$/, "", f)
          ours = f
        }
      }
      END { flush() }' >"$file"
}

# Samples the threads of `pid` over the window and prints the table for
# `label`; adds a summary row to $run/summary.
measure_threads() {
  local label=$1 pid=$2 a=$run/threads-a b=$run/threads-b r=$run/threads-roles
  snapshot "$pid" "$a"
  sleep "$window"
  snapshot "$pid" "$b"
  roles "$pid" "$r" || true
  say ""
  say "threads of the agent $label (pid $pid; idle: no CPU time over ${window} s; woke: context switches over ${window} s)"
  awk -F'|' -v label="$label" -v summary="$run/summary" '
    FILENAME == ARGV[1] { ticks[$1] = $4; sw[$1] = $5; next }
    # The value of a hexadecimal argument (precise enough to tell a
    # negative int from a timeout).
    function hex(h,   i, v) {
      h = tolower(h); sub(/^0x/, "", h); v = 0
      for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
      return v
    }
    # What the thread waits in, from its system call and arguments.
    function waitkind(sc,   a, n, t) {
      n = split(sc, a, ",")
      if (n < 7) return (sc == "running" ? "running" : "-")
      if (a[1] == 202) return (hex(a[5]) != 0 ? "futex, timed" : "futex")
      if (a[1] == 7 || a[1] == 232 || a[1] == 281) {
        t = hex(a[1] == 7 ? a[4] : a[5])
        if (t >= 2147483648) return (a[1] == 7 ? "poll" : "epoll")
        return (a[1] == 7 ? "poll " : "epoll ") t " ms"
      }
      if (a[1] == 271) return (hex(a[4]) != 0 ? "ppoll, timed" : "ppoll")
      if (a[1] == 230 || a[1] == 35) return "sleep"
      if (a[1] == 0 || a[1] == 45 || a[1] == 47 || a[1] == 299) return "read"
      if (a[1] == 43 || a[1] == 288) return "accept"
      return "syscall " a[1]
    }
    FILENAME == ARGV[2] { role[$1] = $2; next }
    {
      tid = $1; total++
      key = $2 " | " (tid in role ? role[tid] : "?") " | " waitkind($7)
      idle = (tid in ticks) && ticks[tid] == $4
      woke = (tid in sw) ? $5 - sw[tid] : -1
      n[key]++; if (idle) { nidle[key]++; idles++ }
      if (woke == 0) quiet++
      if (woke > 0) wakes[key] += woke
      st[key] = st[key] $3; wc[key] = wc[key] " " $6
      if (tid in role && role[tid] == "gRPC") { grpc++; if (idle) grpcidle++ }
    }
    END {
      printf "  %5s %5s %6s  %-16s %-44s %-13s %s\n", "count", "idle", "wakes", "name", "role (innermost function of ours)", "waits in", "states / wchan"
      for (k in n) {
        split(k, p, / \| /)
        # the distinct wchan values, in a short form
        m = split(wc[k], w, " "); delete seen; ws = ""
        for (i = 1; i <= m; i++) if (!(w[i] in seen)) { seen[w[i]] = 1; ws = ws (ws == "" ? "" : ",") w[i] }
        printf "  %5d %5d %6d  %-16s %-44s %-13s %s / %s\n", n[k], nidle[k], wakes[k], p[1], substr(p[2], 1, 44), p[3], st[k], ws | "sort -k1,1nr"
      }
      close("sort -k1,1nr")
      printf "  total %d threads, %d idle, %d did not wake; gRPC %d (%d idle)\n", total, idles, quiet, grpc, grpcidle
      printf "%s|%d|%d|%d|%d|%d\n", label, total, idles, quiet, grpc, grpcidle >> summary
    }' "$a" "$r" "$b"
}

ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

# Runs `vt d args...` under strace, which notes the moment the command line
# connects to the agent's socket, when it first writes to its output (the
# answer has come) and when it exits; sets `answer_ms` to the time from the
# connection to the first output (to the exit when it printed nothing) and
# `exit_ms` to the exit: the call's answer without the start of the command
# line (empty when there was no connection). Returns the command's exit
# status. Its output and errors go to `output`.
traced() {
  local d=$1 output=$2 out=$run/strace.out rc=0
  shift 2
  strace -f -qq -ttt --seccomp-bpf -e trace=connect,write,exit_group -o "$out" \
    ip netns exec "${ns[$d]}" env VL_STATE_ROOT="${state[$d]}" "$veltrana" --daemon-addr "unix://${sock[$d]}" "$@" \
    >"$output" 2>&1 || rc=$?
  connected_ns=$(awk -v s="${sock[$d]}" 'index($0, "connect(") && index($0, s) { print $2; exit }' "$out" |
    awk '{ split($1, p, "."); printf "%s%s\n", p[1], substr(p[2] "000000000", 1, 9) }')
  local exited_ns printed_ns
  exited_ns=$(awk '/exit_group\(/ { t = $2 } END { print t }' "$out" |
    awk '{ split($1, p, "."); printf "%s%s\n", p[1], substr(p[2] "000000000", 1, 9) }')
  printed_ns=$(awk '/ write\(1, / { print $2; exit }' "$out" |
    awk '{ split($1, p, "."); printf "%s%s\n", p[1], substr(p[2] "000000000", 1, 9) }')
  answer_ms="" exit_ms=""
  if [[ -n $connected_ns && -n $exited_ns ]]; then
    exit_ms=$(((exited_ns - connected_ns) / 1000000))
    answer_ms=$exit_ms
    [[ -z $printed_ns ]] || answer_ms=$(((printed_ns - connected_ns) / 1000000))
  fi
  return "$rc"
}

begin "join the measured device and one peer"
join 0
join 1
wait_connected 1
say "the measured agent has 1 of 1 devices connected"
measure_threads "with 1 connected peer" "${agent_pids[0]}"

if ((peers > 1)); then
  begin "join $((peers - 1)) more peers"
  for ((d = 2; d <= peers; d++)); do join "$d"; done
  wait_connected "$peers"
  say "the measured agent has $peers of $peers devices connected"
  measure_threads "with $peers connected peers" "${agent_pids[0]}"
fi

begin "start the hung device against a control server that accepts TCP and never answers"
measure_threads "serving, not started" "${agent_pids[hung]}"
ip -n "${ns[$hung]}" link set lo up
silent=$run/silent.out
ip netns exec "${ns[$hung]}" /usr/bin/python3 -u -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(64)
print("port", s.getsockname()[1], flush=True)
held = []
while True:
    c, a = s.accept()
    held.append(c)  # never read, never answered, never closed
    print("accepted", a, flush=True)
' >"$silent" 2>&1 &
extra_pids+=($!)
for ((i = 0; i < 100; i++)); do
  grep -q '^port ' "$silent" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^port //p' "$silent")
[[ -n $port ]] || die "the silent server did not start: $(cat "$silent")"
silent_url=http://127.0.0.1:$port
say "silent control server: $silent_url"
start_out=$run/${names[$hung]}/start.out
started_at=$(date +%s%N)
vt "$hung" start --enrollment-key "$key" --management-url "$silent_url" --interface-name "${ifaces[$hung]}" \
  --hostname "${names[$hung]}" >"$start_out" 2>&1 &
start_pid=$!
extra_pids+=("$start_pid")
for ((i = 0; i < 100; i++)); do
  grep -q '^accepted' "$silent" && break
  kill -0 "$start_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^accepted' "$silent" || say "measure: the agent did not connect to the silent server within 10 s"
kill -0 "$start_pid" 2>/dev/null || die "veltrana start against the silent server ended at once: $(cat "$start_out")"
say "veltrana start waits (the silent server has $(grep -c '^accepted' "$silent") connection(s) held)"

begin "time veltrana info while the start waits"
declare -a info_ms version_ms answer
info_rc=()
for ((i = 0; i < 5; i++)); do
  t=$(date +%s%N)
  vt "$hung" version >/dev/null 2>&1 || true
  version_ms[i]=$(ms_since "$t")
  t=$(date +%s%N)
  rc=0
  traced "$hung" "$run/info.out" info || rc=$?
  info_ms[i]=$(ms_since "$t")
  answer[i]=${answer_ms:-none}
  info_rc[i]=$rc
  pending=running
  kill -0 "$start_pid" 2>/dev/null || pending=ended
  say "  info: ${answer[$i]} ms from its connection to its first output, ${exit_ms:-?} ms to its exit," \
    "${info_ms[$i]} ms in all under strace (exit $rc; the start: $pending); version: ${version_ms[$i]} ms"
done
say "the last info said:"
sed 's/^/    /' "$run/info.out" | head -n 12
measure_threads "while its start waits" "${agent_pids[hung]}"

begin "veltrana stop during the waiting start"
start_state=running
kill -0 "$start_pid" 2>/dev/null || start_state="ended already ($(ms_since "$started_at") ms after it began)"
say "the start: $start_state"
# The stop runs in the background so that the start's end is seen while
# the stop's command line is still finishing.
stop_rc=0
traced "$hung" "$run/stop.out" stop &
stop_pid=$!
extra_pids+=("$stop_pid")
start_end_ns=""
for ((i = 0; i < 600; i++)); do
  if ! kill -0 "$start_pid" 2>/dev/null; then
    start_end_ns=$(date +%s%N)
    break
  fi
  sleep 0.05
done
wait "$stop_pid" || stop_rc=$?
start_rc=0
wait "$start_pid" 2>/dev/null || start_rc=$?
stop_connect_ns=$(awk -v s="${sock[$hung]}" 'index($0, "connect(") && index($0, s) { print $2; exit }' "$run/strace.out" |
  awk '{ split($1, p, "."); printf "%s%s\n", p[1], substr(p[2] "000000000", 1, 9) }')
say "stop: exit $stop_rc: $(head -n 2 "$run/stop.out" | tr '\n' ' ')"
start_end_ms=""
if [[ -n $start_end_ns && -n $stop_connect_ns ]]; then
  start_end_ms=$(((start_end_ns - stop_connect_ns) / 1000000))
  say "the start ended $start_end_ms ms after the stop connected to the agent (exit $start_rc): $(grep -v '^ *-' "$start_out" | head -n 2 | tr '\n' ' ')"
else
  say "the start had not ended 30 s after the stop (or the stop never connected)"
fi

step=""
sorted=$(printf '%s\n' "${answer[@]}" | sort -n)
info_med=$(sed -n 3p <<<"$sorted")
info_max=$(tail -n 1 <<<"$sorted")
version_med=$(printf '%s\n' "${version_ms[@]}" | sort -n | sed -n 3p)
say ""
say "==> summary"
printf '  %-32s %7s %5s %7s %5s %9s\n' "agent" "threads" "idle" "no wake" "gRPC" "gRPC idle"
while IFS='|' read -r label total idle quiet grpc grpcidle; do
  [[ -n $backtraces ]] || grpc=- grpcidle=-
  printf '  %-32s %7s %5s %7s %5s %9s\n' "$label" "$total" "$idle" "$quiet" "$grpc" "$grpcidle"
done <"$run/summary"
say "  goals: at most 40 threads and at most 20 idle with 1 and with $peers connected peers"
say ""
say "  veltrana info while a start waits, from its connection to the agent to its first output: median $info_med ms,"
say "    slowest $info_max ms of 5 (exits ${info_rc[*]}); goal: under 50 ms. For scale: \`veltrana version\`"
say "    (the command line's start alone) took $version_med ms (median) here"
if [[ -n $start_end_ms ]]; then
  say "  veltrana stop during that start: the start ended $start_end_ms ms after the stop connected; goal: within 1000 ms"
else
  say "  veltrana stop during that start: the start had not ended 30 s after the stop"
fi
