#!/usr/bin/env bash
# npm run bench: builds what is missing (the Linux modules and the C floor)
# and runs the benchmark, which prints its table and writes bench/results.md.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh linux-x64
cmake -S bench -B build/bench -DCMAKE_BUILD_TYPE=Release \
  -DLUA_RUNTIME="$root/prebuilds/linux-x64/luaruntime.so" \
  -DLUA_SOURCE_DIR="$root/.cache/lua-5.1.5" >/dev/null
cmake --build build/bench >/dev/null
exec node --expose-gc bench/run.js "$@"
