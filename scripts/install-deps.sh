#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the agent need.
# Only what is missing is installed; nothing is started.
set -euo pipefail

build_pkgs=(
  g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev protobuf-compiler libprotobuf-dev
  protobuf-compiler-grpc libgrpc++-dev libsodium-dev libssl-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libgnutls28-dev libboost-dev libboost-system-dev libcli11-dev libfmt-dev nlohmann-json3-dev
  libyaml-cpp-dev libzip-dev zlib1g-dev libcurl4-openssl-dev libssh-dev libmnl-dev dpkg-dev xz-utils
  libtins-dev libldns-dev libpcre2-dev libcpp-httplib-dev libicu-dev libbenchmark-dev libsystemd-dev ca-certificates mold
)
test_pkgs=(
  wireguard-go wireguard-tools coturn dnsmasq openssh-server iproute2 iputils-ping nftables iperf3 curl dbus-daemon unzip conntrack
  systemd dnsperf unbound jq fping
)

missing=()
for p in "${build_pkgs[@]}" "${test_pkgs[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$p")
done

export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}" >&2
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages and not root: ${missing[*]}" >&2
    exit 1
  fi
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
fi

# lwIP, the user-space stack's TCP/IP, is compiled inside our build from
# Debian's source package with options of our own (those of the binary
# package fix a 64 KiB TCP window). apt fetches the source package from the
# suite the binary packages come from (a deb-src entry is added if there is
# none) and it is unpacked, Debian's patches applied, into the folder the
# configure step reads (VL_LWIP_SOURCE_DIR).
lwip_dir=${VL_LWIP_SOURCE_DIR:-/var/cache/veltrana/lwip}
if [[ ! -f $lwip_dir/src/core/tcp.c ]]; then
  echo "install-deps: fetching Debian's lwIP source package into $lwip_dir" >&2
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: lwIP's source package is missing and not root" >&2
    exit 1
  fi
  if [[ -e $lwip_dir ]]; then
    echo "install-deps: $lwip_dir holds no lwIP source: remove it first" >&2
    exit 1
  fi
  if ! apt-get source --print-uris -q lwip >/dev/null 2>&1; then
    # shellcheck disable=SC1091
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
      "$suite" /usr/share/keyrings/debian-archive-keyring.gpg >/etc/apt/sources.list.d/veltrana-src.sources
    apt-get update -q >/dev/null
  fi
  unpack=$(mktemp -d)
  (cd "$unpack" && apt-get source -q lwip >/dev/null 2>&1) || {
    echo "install-deps: apt-get source lwip failed" >&2
    rm -rf "$unpack"
    exit 1
  }
  mkdir -p "$(dirname "$lwip_dir")"
  mv "$unpack"/lwip-*/ "$lwip_dir"
  rm -rf "$unpack"
fi
