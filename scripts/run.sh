#!/usr/bin/env bash
# The main job: installs what is missing, builds the agent and runs it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
./build/src/cmd/veltrana/veltrana version
./build/src/cmd/veltrana/veltrana --help
