#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the agent need.
# Only what is missing is installed; nothing is started.
set -euo pipefail

build_pkgs=(
  g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev protobuf-compiler libprotobuf-dev
  protobuf-compiler-grpc libgrpc++-dev libsodium-dev libssl-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libgnutls28-dev libboost-dev libboost-system-dev libcli11-dev libfmt-dev nlohmann-json3-dev
  libyaml-cpp-dev libzip-dev zlib1g-dev libcurl4-openssl-dev libssh-dev libmnl-dev liblwip-dev
  libtins-dev libldns-dev libpcre2-dev libcpp-httplib-dev libicu-dev libbenchmark-dev libsystemd-dev ca-certificates mold
)
test_pkgs=(
  wireguard-go wireguard-tools coturn dnsmasq openssh-server iproute2 iputils-ping nftables iperf3 curl dbus-daemon unzip conntrack
  systemd
)

missing=()
for p in "${build_pkgs[@]}" "${test_pkgs[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages and not root: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
# Keep package maintainer scripts from starting the test peers' daemons.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
  made_policy=1
fi
trap '[[ $made_policy == 1 ]] && rm -f "$policy"' EXIT
apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
