#!/usr/bin/env bash
# npm run prebuild: builds both platforms into prebuilds/<platform>-<arch>/ and
# strips the debug information from what the package ships (the build trees in
# build/ keep theirs), as npm pack does through scripts/prepack.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/build.sh linux-x64 win32-ia32
bash scripts/prepack.sh
# Here the stripped binaries are what was asked for: forget the copies that
# prepack keeps for postpack to put back.
rm -rf build/prepack-saved
ls -l prebuilds/linux-x64 prebuilds/win32-ia32
