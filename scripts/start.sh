#!/usr/bin/env bash
# npm start (linux) and npm run start:windows (windows): sets up and builds
# only what the example needs, one line per step, and runs examples/tour.lua
# with luahost-run. The steps' full output goes to a log file, named when a
# step fails.
#   scripts/start.sh [linux|windows]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

platform=${1:-linux}
case "$platform" in
  linux) setup_profile=start preset=linux-x64 ;;
  windows) setup_profile=windows preset=win32-ia32 ;;
  *) echo "start: unknown platform $platform (linux, windows)" >&2; exit 2 ;;
esac
mkdir -p build
steps_log="$root/build/start-$platform.log"
: >"$steps_log"
# shellcheck source=scripts/steps.sh
source "$root/scripts/steps.sh"

step "setting up what is missing ($setup_profile)" bash scripts/setup.sh "$setup_profile"
step "building luahost, the reference runtime and the example image ($preset)" \
  bash scripts/build.sh --no-tests --target luahost --target luaruntime --target example_image "$preset"

# An empty scratch folder is the script's virtual root: all of the disk it sees.
rm -rf build/tour-root && mkdir -p build/tour-root
example=(--allow-javascript --vroot build/tour-root --mount examples/assets.img /assets examples/tour.lua)
echo "start: running examples/tour.lua"
echo
if [ "$platform" = linux ]; then
  exec node bin/luahost-run.js "${example[@]}"
else
  exec bash scripts/wine-node.sh bin/luahost-run.js "${example[@]}"
fi
