#!/usr/bin/env bash
# Configures and builds the given CMake presets (default: linux-x64 and
# win32-ia32). Outputs land in prebuilds/<platform>-<arch>/ and build/<preset>/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)
presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(linux-x64 win32-ia32)
for preset in "${presets[@]}"; do
  echo "build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
