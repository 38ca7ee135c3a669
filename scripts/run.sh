#!/usr/bin/env bash
# The main job: a local network of two agents on this machine.
#
# Installs what is missing and builds the agent and the test servers, then:
# starts the development network (the test control server with an enrollment
# key it accepts and an access policy, the rendezvous, relay and STUN servers,
# in a hub network namespace, and two device namespaces, each behind a NAT of
# its own), runs `veltrana agent serve` in each device namespace (own state
# folder, socket and interface name), joins both with `veltrana start
# --enrollment-key ...`, pings one device's overlay address from the other
# through the tunnel, and then its name (answered by the agent's DNS server),
# tries a TCP port the policy does not open, pings the host of a LAN behind
# beta (beta routes 172.31.1.0/24 for the network), turns that route off and
# on with `veltrana reach` and restarts alpha's agent with it off, shows
# `veltrana info` of each, prints a summary and removes everything again, also
# when interrupted or when a step fails.
#
# Exits 0 only when the overlay ping, the ping by name and the LAN host's ping
# were answered, the closed port was not, and the LAN's kernel route and
# allowed IP followed `veltrana reach` across the restart. Needs root
# (namespaces).
#
# VL_RUN_BUILD_DIR: use the binaries of this build tree; nothing is installed
# or built (for tests that run the script on a tree they built).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

prog=run
# shellcheck source=scripts/devnet-lib.sh
source "$here/scripts/devnet-lib.sh"
devnet_traps

[[ $(id -u) -eq 0 ]] || die "the main job makes network namespaces and needs root"

devnet_binaries
devnet_run_folder vlt-run

begin "start the development network"
# The access policy the control server turns into each device's filter rules.
cat >"$run/policy" <<'POLICY'
allow alpha <-> beta icmp
allow alpha -> beta tcp 22
route allow alpha -> 172.31.1.0/24 icmp via beta
POLICY
devnet_start --devices 2 --tag "r$$" --policy "$run/policy" --lan-behind 2 --route "lan 172.31.1.0/24 via beta"
cat "$run/devnet.log"
say "hub namespace $DEVNET_HUB: control server $DEVNET_MANAGEMENT_URL (network mode, tunnel range 100.64.0.0/16),"
say "  rendezvous server, relay server and STUN server on 10.88.0.1"
say "access policy: alpha and beta may ping each other, alpha may reach beta on TCP 22, nothing else gets in"

names=(alpha beta)

begin "run the agent of each device"
for d in 0 1; do
  devnet_device "$d"
  logs+=("agent of ${names[$d]}:$run/${names[$d]}/agent.log")
  devnet_agent "$d"
  say "${names[$d]}: namespace ${ns[$d]}, state ${state[$d]}, socket ${sock[$d]}, interface ${ifaces[$d]}"
done
for d in 0 1; do devnet_wait_socket "$d"; done

begin "join both devices with the enrollment key"
for d in 0 1; do
  say "\$ veltrana start --enrollment-key $key --management-url $DEVNET_MANAGEMENT_URL --interface-name ${ifaces[$d]} --hostname ${names[$d]}"
  vt "$d" start --enrollment-key "$key" --management-url "$DEVNET_MANAGEMENT_URL" \
    --interface-name "${ifaces[$d]}" --hostname "${names[$d]}" ||
    die "veltrana start of ${names[$d]} failed"
done

begin "wait for the tunnels"
declare -a overlay
for d in 0 1; do
  for ((i = 0; i < 300; i++)); do
    overlay[d]=$(ip -n "${ns[$d]}" -4 -o addr show dev "${ifaces[$d]}" 2>/dev/null | awk '{split($4, a, "/"); print a[1]; exit}')
    [[ -n ${overlay[$d]} ]] && break
    sleep 0.1
  done
  [[ -n ${overlay[$d]} ]] || die "the tunnel ${ifaces[$d]} of ${names[$d]} got no address within 30 s"
  say "${names[$d]}: ${ifaces[$d]} has ${overlay[$d]}"
done

begin "ping ${names[1]} from ${names[0]} through the overlay"
answered=""
for ((i = 0; i < 30; i++)); do
  if out=$(ip netns exec "${ns[0]}" ping -c 1 -W 1 -n "${overlay[1]}" 2>&1); then
    answered=$(grep -o 'time=[0-9.]* ms' <<<"$out" || true)
    break
  fi
done
[[ -n $answered ]] || die "${overlay[1]} did not answer within 30 tries: $out"
say "${overlay[1]} answered (${answered#time=})"

begin "ping ${names[1]} by name from ${names[0]} (the agent's DNS server answers for vl.internal)"
# alpha's agent points the namespace's resolver file at its in-tunnel DNS
# service, which answers the names of the network's private zone.
name=${names[1]}.vl.internal
resolved="" by_name=""
for ((i = 0; i < 30; i++)); do
  resolved=$(ip netns exec "${ns[0]}" getent hosts "$name" 2>/dev/null | awk '{print $1; exit}' || true)
  if [[ -n $resolved ]] && out=$(ip netns exec "${ns[0]}" ping -c 1 -W 1 "$name" 2>&1); then
    by_name=$(grep -o 'time=[0-9.]* ms' <<<"$out" || true)
    break
  fi
  sleep 0.5
done
[[ -n $by_name ]] || die "$name did not resolve and answer within 30 tries (resolved to '${resolved}'): ${out:-}"
say "$name is $resolved and answered (${by_name#time=})"
[[ $resolved == "${overlay[1]}" ]] || die "$name resolved to $resolved, not ${overlay[1]}"

begin "try TCP port 80 of ${names[1]} from ${names[0]} (the policy does not open it)"
# A port the filter closes gives no answer at all; a refusal would have come
# from beta's own stack, past the filter.
rc=0
ip netns exec "${ns[0]}" timeout 3 bash -c "exec 3<>/dev/tcp/${overlay[1]}/80" 2>/dev/null || rc=$?
case $rc in
  124) say "${overlay[1]}:80 denied: no answer within 3 s" ;;
  0) die "${overlay[1]}:80 accepted a connection the policy does not allow" ;;
  *) die "${overlay[1]}:80 was refused by ${names[1]} itself: the packet filter let the connection through" ;;
esac

# alpha's kernel route and allowed IP for the LAN: "route+allowed", "none",
# or something between.
lan_state() {
  local route allowed
  route=$(ip -n "${ns[0]}" route show "$DEVNET_LAN_SUBNET" 2>/dev/null | grep -c "dev ${ifaces[0]}" || true)
  allowed=$(ip netns exec "${ns[0]}" wg show "${ifaces[0]}" allowed-ips 2>/dev/null | grep -c "$DEVNET_LAN_SUBNET" || true)
  if [[ $route -gt 0 && $allowed -gt 0 ]]; then
    echo "route+allowed"
  elif [[ $route -eq 0 && $allowed -eq 0 ]]; then
    echo "none"
  else
    echo "route $route allowed $allowed"
  fi
}
wait_lan_state() {
  local want=$1 i
  for ((i = 0; i < 150; i++)); do
    [[ $(lan_state) == "$want" ]] && return 0
    sleep 0.2
  done
  die "alpha's route to $DEVNET_LAN_SUBNET: want \"$want\", have \"$(lan_state)\""
}
ping_lan() {
  local i out
  for ((i = 0; i < 30; i++)); do
    if out=$(ip netns exec "${ns[0]}" ping -c 1 -W 1 -n "$DEVNET_LAN_HOST" 2>&1); then
      grep -o 'time=[0-9.]* ms' <<<"$out" || true
      return 0
    fi
  done
  die "$DEVNET_LAN_HOST did not answer within 30 tries: $out"
}

begin "ping the LAN host $DEVNET_LAN_HOST behind ${names[1]} from ${names[0]} (${names[1]} routes $DEVNET_LAN_SUBNET)"
wait_lan_state "route+allowed"
lan_ping=$(ping_lan)
say "$DEVNET_LAN_HOST answered (${lan_ping#time=})"
say "\$ veltrana reach list    (on ${names[0]})"
vt 0 reach list || die "veltrana reach list failed"

begin "turn the LAN's route off and on again with veltrana reach (on ${names[0]})"
say "\$ veltrana reach remove lan"
vt 0 reach remove lan || die "veltrana reach remove failed"
wait_lan_state "none"
say "the kernel route and the allowed IP of $DEVNET_LAN_SUBNET are gone"
say "\$ veltrana reach add lan"
vt 0 reach add lan || die "veltrana reach add failed"
wait_lan_state "route+allowed"
say "the kernel route and the allowed IP of $DEVNET_LAN_SUBNET are back"

begin "restart ${names[0]}'s agent with the LAN's route off: the choice stays"
vt 0 reach remove lan || die "veltrana reach remove failed"
wait_lan_state "none"
stop_pid "${agent_pids[0]}" 10
rm -f "${sock[0]}"
devnet_agent 0
# Up again once beta answers through the new tunnel (the map is applied by then).
back=""
for ((i = 0; i < 60; i++)); do
  if ip netns exec "${ns[0]}" ping -c 1 -W 1 -n "${overlay[1]}" >/dev/null 2>&1; then
    back=1
    break
  fi
  sleep 0.5
done
[[ -n $back ]] || die "${names[0]}'s agent did not reach ${names[1]} again within 60 tries after its restart"
[[ $(lan_state) == "none" ]] || die "after the restart alpha routes $DEVNET_LAN_SUBNET again: $(lan_state)"
vt 0 reach list || die "veltrana reach list failed"
vt 0 reach add lan || die "veltrana reach add failed"
wait_lan_state "route+allowed"
lan_ping_again=$(ping_lan)
say "after the restart $DEVNET_LAN_SUBNET stayed off until reach add; $DEVNET_LAN_HOST answered (${lan_ping_again#time=})"

begin "show veltrana info of each device"
for d in 0 1; do
  say "\$ veltrana info    (on ${names[$d]})"
  vt "$d" info || die "veltrana info of ${names[$d]} failed"
done

step=""
say ""
say "==> summary"
say "two devices joined the local network with the enrollment key and reached each other through the tunnel:"
for d in 0 1; do say "  ${names[$d]}  ${overlay[$d]}  (namespace ${ns[$d]}, interface ${ifaces[$d]})"; done
say "  ${names[0]} -> ${names[1]}: ping answered in ${answered#time=}"
say "  ${names[0]} -> $name: resolved to $resolved by ${names[0]}'s agent, ping answered in ${by_name#time=}"
say "  ${names[0]} -> ${names[1]} tcp 80: denied by ${names[1]}'s packet filter (no answer within 3 s)"
say "  ${names[0]} -> $DEVNET_LAN_HOST (LAN behind ${names[1]}): ping answered in ${lan_ping#time=}; veltrana reach"
say "    removed and restored its route and allowed IP, and its removal outlasted a restart of the agent"
