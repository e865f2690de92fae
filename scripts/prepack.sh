#!/usr/bin/env bash
# npm pack runs this first (prepack): the package always carries the binaries
# of both platforms, without debug information, and the example's image. When
# something is missing, what building it needs is set up first (setup.sh
# cross: the Debian packages, the npm dependencies, the Lua source), so that
# `git clone … && npm pack` works on a machine with nothing set up. A platform
# whose binaries are missing from prebuilds/ is built (modules and runtime
# only), and the image if it is missing.
#
# The binaries in prebuilds/ are the developer's own build, with its debug
# information: they are kept in build/prepack-saved/ while stripped copies
# stand in their place for npm to pack, and scripts/postpack.sh puts them back.
# The pack is refused if a binary is missing or a packed one still carries
# debug information.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

say() { printf 'prepack: %s\n' "$*" >&2; }

# platform folder, preset, library suffix, tool prefix
targets=(
  "linux-x64 linux-x64 so "
  "win32-ia32 win32-ia32 dll i686-w64-mingw32-"
)
binaries() { echo "prebuilds/$1/luahost.node prebuilds/$1/plugwatch.node prebuilds/$1/luaruntime.$2"; }

# A pack that ended before postpack left the developer's binaries aside.
bash scripts/postpack.sh

set_up=0
set_up_once() {
  [ "$set_up" -eq 0 ] || return 0
  say "setting up what building needs (scripts/setup.sh cross)"
  bash scripts/setup.sh cross >&2
  set_up=1
}

for entry in "${targets[@]}"; do
  read -r dir preset suffix tools <<<"$entry"
  for file in $(binaries "$dir" "$suffix"); do
    [ -f "$file" ] && continue
    say "$file is missing: building $preset"
    set_up_once
    bash scripts/build.sh --no-tests --target luahost --target plugwatch --target luaruntime "$preset" >&2
    break
  done
done

# The example's romfs image, which the build writes from examples/assets/.
if [ ! -f examples/assets.img ]; then
  say "examples/assets.img is missing: building it"
  set_up_once
  bash scripts/build.sh --no-tests --target example_image linux-x64 >&2
fi
[ -f examples/assets.img ] || { say "examples/assets.img is missing"; exit 1; }

saved=build/prepack-saved
for entry in "${targets[@]}"; do
  read -r dir preset suffix tools <<<"$entry"
  for file in $(binaries "$dir" "$suffix"); do
    [ -f "$file" ] || { say "$file is missing; the package would lack $dir"; exit 1; }
    mkdir -p "$saved/prebuilds/$dir"
    cp -p "$file" "$saved/$file.tmp" && mv "$saved/$file.tmp" "$saved/$file"
    # A new file in its place, so that the saved one is never touched.
    "${tools:-}strip" --strip-debug -o "$file.stripped" "$file"
    mv "$file.stripped" "$file"
    sha256sum <"$file" >"$saved/$file.packed"
    if "${tools:-}objdump" -h "$file" | grep -q '\.debug_'; then
      say "$file still carries debug information"
      exit 1
    fi
  done
done
say "both platforms present, stripped: $(du -ch prebuilds/linux-x64/* prebuilds/win32-ia32/* | tail -1 | cut -f1)"
