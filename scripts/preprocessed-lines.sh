#!/usr/bin/env bash
# Counts the lines the compiler reads for each translation unit: every
# compile command of BUILD_DIR/compile_commands.json is run with `-E -P`
# in place of `-c -o <object>`, in parallel, and the output's lines counted.
# Generated sources must exist (build the targets, or at least the proto_gen
# targets, first).
#
# Prints one "<lines> <source>" line per translation unit under src/,
# largest first, then the largest of DIR (a folder under src/, default
# agent/cli) and the median over src/.
#
# Usage: scripts/preprocessed-lines.sh [BUILD_DIR] [DIR]
#   VL_JOBS: parallel preprocessor runs (default: the number of cores).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build-test}" && pwd)
dir=${2:-agent/cli}
jobs=${VL_JOBS:-$(nproc)}
db=$build/compile_commands.json
[[ -f $db ]] || {
  echo "preprocessed-lines: no $db (configure the build first)" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One NUL-separated record per translation unit under src/: directory, file,
# command. Third-party and generated sources are left out.
python3 - "$db" "$here/src/" >"$work/units" <<'EOF'
import json, shlex, sys
db, src = sys.argv[1], sys.argv[2]
for e in json.load(open(db)):
    f = e["file"]
    if not f.startswith(src):
        continue
    args = e.get("arguments") or shlex.split(e["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a == "-c" or a.startswith("-M"):
            if a in ("-MF", "-MT", "-MQ"):
                skip = True
            continue
        out.append(a)
    out += ["-E", "-P"]
    sys.stdout.write(e["directory"] + "\0" + f[len(src):] + "\0" + shlex.join(out) + "\0")
EOF

count() {
  local dir=$1 file=$2 cmd=$3 n
  if n=$(cd "$dir" && eval "$cmd" 2>/dev/null | wc -l); then
    echo "$n $file"
  else
    echo "preprocessed-lines: $file did not preprocess" >&2
  fi
}
export -f count
xargs -0 -n3 -P "$jobs" bash -c 'count "$@"' _ <"$work/units" | sort -rn >"$work/counts"

cat "$work/counts"
echo
awk -v d="$dir/" 'index($2, d) == 1 && $1 > max { max = $1; f = $2 } END { printf "max under src/%s: %d (%s)\n", d, max, f }' \
  "$work/counts"
sort -n "$work/counts" | awk '{ v[NR] = $1 } END {
  if (NR == 0) { print "median over src/: no units"; exit }
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "median over src/: %d (%d units)\n", m, NR }'
