# shellcheck shell=bash
# Shared by the benchmark scripts (sourced, not run): a temporary folder and
# a cleanup on exit, namespaces joined by veth pairs, WireGuard keys, waiting
# for configuration sockets, CPU readings and iperf3 runs.
#
# The caller sets TAG (a short unique prefix for interface names) and calls
# bench_init with the names of the namespaces it will make. Processes it
# starts go into PIDS; the cleanup ends them (by pid), deletes the namespaces
# and the folder TMP.

bench_init() {  # bench_init NS...
  TMP=$(mktemp -d)
  PIDS=()
  BENCH_NS=("$@")
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local p n
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  for n in "${BENCH_NS[@]}"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$TMP"
}

bench_require() {  # bench_require PROGRAM...
  local p
  for p in "$@"; do
    command -v "$p" >/dev/null || { echo "missing $p (run scripts/install-deps.sh)" >&2; exit 1; }
  done
}

bench_netns() {  # bench_netns NS... : makes each namespace with its loopback up
  local n
  for n in "$@"; do
    ip netns add "$n"
    ip -n "$n" link set lo up
  done
}

bench_veth() {  # bench_veth NS1 NAME1 ADDR1 NS2 NAME2 ADDR2
  ip link add "${TAG}$2" type veth peer name "${TAG}$5"
  ip link set "${TAG}$2" netns "$1" name "$2"
  ip link set "${TAG}$5" netns "$4" name "$5"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$4" addr add "$6" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}

bench_keys() {  # private keys $TMP/a.key and $TMP/b.key; their public keys in PUBA and PUBB
  umask 077
  wg genkey >"$TMP/a.key"
  wg genkey >"$TMP/b.key"
  # shellcheck disable=SC2034  # read by the caller
  PUBA=$(wg pubkey <"$TMP/a.key")
  # shellcheck disable=SC2034
  PUBB=$(wg pubkey <"$TMP/b.key")
}

bench_wait_socks() {  # bench_wait_socks IFACE... : waits up to 10 s for their configuration sockets
  local s missing
  for _ in $(seq 200); do
    missing=0
    for s in "$@"; do [[ -S /run/wireguard/$s.sock ]] || missing=1; done
    ((missing == 0)) && return 0
    sleep 0.05
  done
  echo "no configuration socket for $*" >&2
  exit 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

bench_cpu_percent() {  # bench_cpu_percent TICKS T0 T1 : the share of one core, in %, between T0 and T1
  awk -v c="$1" -v hz="$(getconf CLK_TCK)" -v t0="$2" -v t1="$3" 'BEGIN {printf "%.0f", 100 * c / hz / (t1 - t0)}'
}

bench_iperf_server() {  # bench_iperf_server NS : an iperf3 server in NS until bench_iperf_server_stop
  ip netns exec "$1" iperf3 -s -D -I "$TMP/iperf.pid" >/dev/null
  sleep 0.3
}

bench_iperf_server_stop() {
  kill "$(cat "$TMP/iperf.pid")" 2>/dev/null || true
}

bench_iperf_mbps() {  # bench_iperf_mbps NS SERVER SECONDS IPERF3-ARGS... : prints Mbit/s received, nan on failure
  local ns=$1 server=$2 seconds=$3 bps
  shift 3
  bps=$(ip netns exec "$ns" iperf3 -c "$server" -t "$seconds" "$@" -J |
    python3 -c 'import json,sys
j = None
try:
    j = json.load(sys.stdin)
    print(j["end"]["sum_received"]["bits_per_second"])
except Exception:
    print("iperf3:", j.get("error", "no result") if isinstance(j, dict) else "no output", file=sys.stderr)
    print("nan")' || echo nan)
  awk -v b="$bps" 'BEGIN {printf "%.0f", b / 1e6}'
}
