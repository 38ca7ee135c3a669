#!/usr/bin/env bash
# Fails when an include runs against the layers of the source tree:
#   src/api and src/platform never include src/agent;
#   src/platform includes neither src/wireguard, src/ice nor src/api;
#   src/wireguard, src/ice and src/os never include src/agent;
#   the modules of the agent (the folders right under src/agent) include
#   each other without a cycle: no module reaches itself through its
#   includes, directly or through others.
#   the command line (src/agent/cli, its tests aside) includes neither the
#   agent service (src/agent/daemon) nor any generated code (no *.pb.h, nor
#   api/agentd/agentd.h, which brings the generated service): it talks to
#   the agent through api/agentd's client header in plain records, and that
#   header includes no generated message header either.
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

# The include edges between agent modules ("FROM TO"), each with the first
# include that makes it.
declare -A via=()
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  from=${file#src/agent/}
  from=${from%%/*}
  to=$(sed -E 's/^[^:]*:[[:space:]]*#[[:space:]]*include[[:space:]]*"agent\/([^/]+)\/.*/\1/' <<<"$rest")
  [ "$from" != "$to" ] || continue
  [ -n "${via[$from $to]:-}" ] || via[$from $to]="$file:${rest%%:*}"
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"agent/[^/]+/' src/agent \
  --include='*.h' --include='*.cpp' || true)

# Names one cycle (its modules in order, as tsort gives them) and the
# includes that close it.
report_cycle() {
  local n=${#cycle[@]} i from to
  echo "layering: agent modules include each other in a cycle: ${cycle[*]} ${cycle[0]}" >&2
  for ((i = 0; i < n; i++)); do
    from=${cycle[i]}
    to=${cycle[(i + 1) % n]}
    if [ -n "${via[$from $to]:-}" ]; then
      echo "layering:   $from -> $to: ${via[$from $to]}" >&2
    fi
  done
  status=1
}

cycle=()
if [ "${#via[@]}" -gt 0 ]; then
  while IFS= read -r line; do
    case $line in
      *"input contains a loop:")
        if [ "${#cycle[@]}" -gt 0 ]; then report_cycle; fi
        cycle=()
        ;;
      "tsort: "*) cycle+=("${line#tsort: }") ;;
    esac
  done < <(printf '%s\n' "${!via[@]}" | tsort 2>&1 >/dev/null || true)
  if [ "${#cycle[@]}" -gt 0 ]; then report_cycle; fi
fi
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
forbid_in agent/cli '[^>"]*\.pb\.h|api/agentd/agentd\.h|grpcpp/server[^>"]*' \
  "the command line speaks plain records through api/agentd/client.h, never generated or server code"

# The client header the commands include stays free of the generated
# messages and of the agent API's service header.
for header in src/api/agentd/client.h; do
  while IFS= read -r hit; do
    inc=$(sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*)[>"].*/\1/' <<<"$hit")
    echo "layering: $header:${hit%%:*} includes $inc: the client header the commands include speaks plain records" >&2
    status=1
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*\.pb\.h|api/agentd/agentd\.h)[>"]' "$header" || true)
done

if [ "$status" -ne 0 ]; then
  echo "layering: includes run the wrong way (see above); move the shared types down a layer" >&2
fi
exit "$status"
