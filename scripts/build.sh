#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh BUILD_DIR [cmake options...]
# VL_BUILD_TARGETS (space-separated ninja targets) limits the build to those.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
cmake -S "$here" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
  cat "$dir.configure.log" >&2
  echo "build: configuring $dir failed (see above)" >&2
  exit 1
}
# shellcheck disable=SC2086
if ! ninja -C "$dir" -j "$(nproc)" ${VL_BUILD_TARGETS:-} >"$dir.build.log" 2>&1; then
  grep -E -A12 'FAILED|error:' "$dir.build.log" | head -200 >&2 || tail -100 "$dir.build.log" >&2
  echo "build: compiling $dir failed (full log: $dir.build.log)" >&2
  exit 1
fi
