#!/usr/bin/env bash
# Runs the Windows ia32 Node.js under Wine with the project's own prefix:
#   scripts/wine-node.sh [node arguments...]
# node.exe under Wine cannot write to a pipe (EBADF), so its stdout and stderr go
# to files that are copied to ours when it ends; the exit status is node's.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/node-win.sh"
node_exe="$root/.cache/node-win-x86-$NODE_WIN_VERSION/bin/node.exe"
[ -f "$node_exe" ] || { echo "wine-node: $node_exe missing: run scripts/setup.sh" >&2; exit 2; }
export WINEPREFIX="$root/.cache/wineprefix" WINEDEBUG=-all
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
wine "$node_exe" "$@" >"$out" 2>"$err" </dev/null
status=$?
cat "$out"
cat "$err" >&2
exit $status
