#!/usr/bin/env bash
# npm run prebuild: builds both platforms into prebuilds/<platform>-<arch>/ and
# strips the debug information from what the package ships (the build trees in
# build/ keep theirs), then checks that each folder holds all three binaries.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/build.sh linux-x64 win32-ia32
strip_with() {
  local tool=$1 dir=$2
  shift 2
  for file in "$@"; do
    [ -f "$dir/$file" ] || { echo "prebuild: $dir/$file missing" >&2; exit 1; }
    "$tool" --strip-debug "$dir/$file"
  done
}
strip_with strip prebuilds/linux-x64 luahost.node plugwatch.node luaruntime.so
strip_with i686-w64-mingw32-strip prebuilds/win32-ia32 luahost.node plugwatch.node luaruntime.dll
ls -l prebuilds/linux-x64 prebuilds/win32-ia32
