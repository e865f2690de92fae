#!/usr/bin/env bash
# npm pack runs this last (postpack): puts back the binaries that
# scripts/prepack.sh kept aside in build/prepack-saved/, with their debug
# information, in place of the stripped copies that were packed. A binary
# that is no longer the packed copy (built again since a pack that ended
# before postpack) is newer than the saved one and stays.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
saved=build/prepack-saved
[ -d "$saved/prebuilds" ] || exit 0
(cd "$saved" && find prebuilds -type f ! -name '*.packed') | while read -r file; do
  if [ -f "$file" ] && [ "$(sha256sum <"$file")" = "$(cat "$saved/$file.packed" 2>/dev/null)" ]; then
    mv -f "$saved/$file" "$file"
  fi
done
rm -rf "$saved"
