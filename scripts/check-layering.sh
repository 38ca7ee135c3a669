#!/usr/bin/env bash
# Fails when an include runs against the layers of the source tree:
#   src/api and src/platform never include src/agent;
#   src/platform includes neither src/wireguard, src/ice nor src/api;
#   src/wireguard, src/ice and src/os never include src/agent;
#   the command line (src/agent/cli, its tests aside) includes neither the
#   agent service (src/agent/daemon) nor generated gRPC code: it talks to
#   the agent through api/agentd's client header.
# Every offending file and include is named. Usage: scripts/check-layering.sh
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
# forbid FROM TO: no file under src/FROM includes a header under src/TO.
forbid() {
  local from=$1 to=$2 hit file rest line inc
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    inc=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*)[>"].*/\1/' <<<"${rest#*:}")
    echo "layering: $file:$line includes $inc: src/$from must not include src/$to" >&2
    status=1
  done < <(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"](\\.\\./)*$to/" "src/$from" \
    --include='*.h' --include='*.cpp' || true)
}

forbid api agent
forbid platform agent
forbid platform wireguard
forbid platform ice
forbid platform api
forbid wireguard agent
forbid ice agent
forbid os agent

# forbid_in DIR PATTERN WHY: no source of src/DIR other than a test includes a
# header whose path matches the extended regular expression PATTERN.
forbid_in() {
  local dir=$1 pattern=$2 why=$3 hit file rest line inc
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    inc=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*)[>"].*/\1/' <<<"${rest#*:}")
    echo "layering: $file:$line includes $inc: $why" >&2
    status=1
  done < <(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($pattern)[>\"]" "src/$dir" \
    --include='*.h' --include='*.cpp' --exclude='*_test.cpp' --exclude-dir=testing || true)
}

forbid_in agent/cli 'agent/daemon/[^>"]*' "the command line must not include the agent service"
forbid_in agent/cli '[^>"]*\.grpc\.pb\.h|grpcpp/server[^>"]*' "the command line must not include generated gRPC or server code"

if [ "$status" -ne 0 ]; then
  echo "layering: includes run the wrong way (see above); move the shared types down a layer" >&2
fi
exit "$status"
