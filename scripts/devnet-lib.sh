# shellcheck shell=bash
# The parts scripts/run.sh and scripts/measure-agent.sh share: the steps and
# their messages, the development network and the agents in its device
# namespaces, and the removal of everything a run made (also when a step
# fails or the run is interrupted). Sourced, not run; the sourcing script
# sets `prog` (the prefix of its error messages) and `set -euo pipefail`.
#
# The sourcing script sets `here` (the repository, also the working folder).
# A script calls, in this order: devnet_traps (once, at its start),
# devnet_binaries, devnet_run_folder, devnet_start <vl-devnet options...>,
# then devnet_agent / devnet_wait_socket / vt for each device it uses. It
# fills `names`, `ns`, `state`, `sock` and `ifaces` for index d itself
# (devnet_device sets the last four from names[d] and DEVNET_DEVICE_<d+1>).

: "${here:?}"

step=""
run=""
devnet_pid=""
agent_pids=()
ifaces=()
logs=() # "label:file" of the logs that may explain a failure
names=()
ns=()
declare -a sock state

say() { printf '%s\n' "$*"; }
begin() {
  step=$1
  say ""
  say "==> $step"
}
die() {
  say "${prog:-run}: $*" >&2
  exit 1
}

# Ends processes we started: SIGTERM to each, then SIGKILL to those still
# running `grace` seconds later (they end side by side, not one by one).
stop_pids() {
  local grace=$1 pid i alive
  shift
  for pid in "$@"; do
    kill -TERM "$pid" 2>/dev/null || continue
    kill -CONT "$pid" 2>/dev/null || true # a stopped process would hold the signal
  done
  for ((i = 0; i < grace * 10; i++)); do
    alive=""
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && alive=1 && break; done
    [[ -n $alive ]] || break
    sleep 0.1
  done
  for pid in "$@"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
stop_pid() { stop_pids "$2" "$1"; }

# Pids of other processes a script started (beyond the agents and the
# network), ended first.
extra_pids=()

cleanup() {
  local rc=$1
  trap - EXIT INT TERM
  set +e
  if [[ $rc -ne 0 && -n $step ]]; then
    say "" >&2
    say "${prog:-run}: the step \"$step\" failed (exit $rc)" >&2
    local entry
    for entry in "${logs[@]}"; do
      [[ -s ${entry#*:} ]] || continue
      say "--- last lines of the ${entry%%:*} (${entry#*:}) ---" >&2
      tail -n 25 "${entry#*:}" >&2
    done
  fi
  if [[ -n $run ]]; then
    say ""
    say "==> cleaning up"
    devnet_teardown
    # A script that keeps its logs (a function keep_run_logs) keeps those of
    # a failed run too.
    if [[ $rc -ne 0 ]] && declare -F keep_run_logs >/dev/null; then keep_run_logs; fi
    rm -rf "$run"
    say "everything this run made is removed"
  fi
  exit "$rc"
}

# Ends everything the run started (other processes, agents, the network) and
# removes the namespaces it made; the run folder stays. Once more does
# nothing.
devnet_teardown() {
  local pid
  stop_pids 5 "${extra_pids[@]}"
  stop_pids 10 "${agent_pids[@]}"
  [[ -z $devnet_pid ]] || stop_pid "$devnet_pid" 20
  extra_pids=() agent_pids=() devnet_pid=""
  # What a killed network left: its namespaces (and anything still in
  # them, all ours), recorded as they were made.
  if [[ -f $run/namespaces ]]; then
    local ns
    while read -r ns; do
      [[ -n $ns ]] || continue
      ip netns list 2>/dev/null | grep -qw -- "$ns" || continue
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    done < <(tac "$run/namespaces")
  fi
  local i
  for i in "${ifaces[@]}"; do rm -f "/var/run/wireguard/$i.sock"; done
}

devnet_traps() {
  trap 'cleanup $?' EXIT
  trap 'say "${prog:-run}: interrupted" >&2; exit 130' INT
  trap 'say "${prog:-run}: terminated" >&2; exit 143' TERM
}

# Sets `veltrana` and `devnet`: this build's binaries, or, with
# VL_RUN_BUILD_DIR, those of that build tree (nothing installed or built).
# VL_RUN_VELTRANA names another veltrana executable for the agents, for
# example an optimised one beside the test servers of a sanitizer build.
devnet_binaries() {
  local build bin
  if [[ -z ${VL_RUN_BUILD_DIR:-} ]]; then
    begin "install the dependencies"
    bash scripts/install-deps.sh
    begin "build the agent and the test servers"
    VL_BUILD_TARGETS="veltrana_bin vl_devnet" bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    build=$here/build
  else
    build=$(cd "$VL_RUN_BUILD_DIR" && pwd)
  fi
  veltrana=${VL_RUN_VELTRANA:-$build/src/cmd/veltrana/veltrana}
  devnet=$build/testing/devnet/vl-devnet
  for bin in "$veltrana" "$devnet"; do [[ -x $bin ]] || die "missing $bin: the build did not make it"; done
  "$veltrana" version
}

# Makes the run folder (logs, state folders, sockets) and a fresh enrollment key.
devnet_run_folder() {
  run=$(mktemp -d "/tmp/${1:-vlt-run}-XXXXXX")
  chmod 0755 "$run"
  key=$(cat /proc/sys/kernel/random/uuid)
  say "run folder: $run (logs, state folders and sockets; removed at the end)"
}

# Starts vl-devnet with these options (besides --run-dir and
# --enrollment-key) and waits for its devnet.env, which it sources.
devnet_start() {
  local i
  logs+=("network:$run/devnet.log" "control server:$run/control.log" "rendezvous server:$run/rendezvous.log"
    "relay server:$run/relay.log")
  "$devnet" --run-dir "$run" --enrollment-key "$key" "$@" >"$run/devnet.log" 2>&1 &
  devnet_pid=$!
  for ((i = 0; i < 600; i++)); do
    [[ -f $run/devnet.env ]] && break
    kill -0 "$devnet_pid" 2>/dev/null || die "the development network did not come up"
    sleep 0.1
  done
  [[ -f $run/devnet.env ]] || die "the development network did not come up within 60 s"
  # shellcheck disable=SC1091
  source "$run/devnet.env"
}

# Sets the namespace, state folder, socket and interface name of device d
# (names[d] must be set) and makes its folder.
devnet_device() {
  local d=$1 var
  var=DEVNET_DEVICE_$((d + 1))
  ns[d]=${!var}
  local dir=$run/${names[$d]}
  mkdir -p "$dir"
  state[d]=$dir/state
  sock[d]=$dir/agent.sock
  ifaces[d]=vl$$${names[$d]:0:1}
}

# Each device's commands run in its namespace, as they would on that device.
vt() {
  local d=$1
  shift
  ip netns exec "${ns[$d]}" env VL_STATE_ROOT="${state[$d]}" "$veltrana" --daemon-addr "unix://${sock[$d]}" "$@"
}

# Runs `veltrana agent serve` of device d in its namespace (its pid in
# agent_pids[d]); the output goes on at the end of its serve.out.
devnet_agent() {
  local d=$1 dir=$run/${names[$1]}
  # The relay's certificate chains to the network's own root.
  ip netns exec "${ns[$d]}" env VL_STATE_ROOT="${state[$d]}" SSL_CERT_FILE="$DEVNET_CA_FILE" \
    "$veltrana" agent serve --daemon-addr "unix://${sock[$d]}" --log-file "$dir/agent.log" >>"$dir/serve.out" 2>&1 &
  agent_pids[d]=$!
}

# Waits until the agent of device d has opened its socket.
devnet_wait_socket() {
  local d=$1 i
  for ((i = 0; i < 200; i++)); do
    [[ -S ${sock[$d]} ]] && return 0
    kill -0 "${agent_pids[$d]}" 2>/dev/null || die "the agent of ${names[$d]} ended: $(tail -n 5 "$run/${names[$d]}/serve.out")"
    sleep 0.1
  done
  die "the agent of ${names[$d]} did not open its socket within 20 s"
}
