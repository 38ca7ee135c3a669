#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh BUILD_DIR [cmake options...]
# VL_BUILD_TARGETS (space-separated ninja targets) limits the build to those.
#
# The compiler's output goes to BUILD_DIR.build.log; the terminal shows the
# progress: one line updated in place, or, when the output is not a terminal
# (a CI log, a file), a line at each tenth of the steps.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift

# Copies ninja's output (stdin) to the log `$1` and shows its [done/total]
# status lines as they come.
progress() {
  local log=$1 line finished total shown=-1 tty=0 width=80
  if [[ -t 1 ]]; then
    tty=1
    width=$(tput cols 2>/dev/null || echo 80)
  fi
  exec 3>"$log"
  while IFS= read -r line; do
    printf '%s\n' "$line" >&3
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]] || continue
    finished=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    ((finished > 0)) || continue
    if ((tty)); then
      printf '\r\033[K%s' "${line:0:width-1}"
    elif ((finished * 10 / total != shown)); then
      shown=$((finished * 10 / total))
      printf 'build: %d of %d steps done\n' "$finished" "$total"
    fi
  done
  exec 3>&-
  if ((tty)); then printf '\r\033[K'; fi
}

cmake -S "$here" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
  cat "$dir.configure.log" >&2
  echo "build: configuring $dir failed (see above)" >&2
  exit 1
}
# shellcheck disable=SC2086
if ! ninja -C "$dir" -j "$(nproc)" ${VL_BUILD_TARGETS:-} 2>&1 | progress "$dir.build.log"; then
  grep -a -E -A12 'FAILED|error:' "$dir.build.log" | head -200 >&2 || tail -100 "$dir.build.log" >&2
  echo "build: compiling $dir failed (full log: $dir.build.log)" >&2
  exit 1
fi
