#!/usr/bin/env bash
# Makes the npm package as a release is made: from a fresh clone of this
# checkout's HEAD (only what git holds), with `npm pack`, whose prepack sets up
# and builds what is missing. For Debian 12 with nothing else set up, such as
# WSL's Debian on Windows or the container of packaging/Dockerfile: git, Node.js
# and npm are installed first where they are missing (root, or sudo, is needed).
#   scripts/pack-from-clone.sh [OUT_DIR]
# writes luahost-<version>.tgz into OUT_DIR (default: the current folder) and
# prints its path as the last line. The clone goes into LUAHOST_PACK_WORK when
# it is set (and stays there), into a temporary folder otherwise.
set -euo pipefail
source_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)

say() { printf 'pack: %s\n' "$*" >&2; }
die() { printf 'pack: error: %s\n' "$*" >&2; exit 1; }

if [ "$(id -u)" -eq 0 ]; then
  as_root() { "$@"; }
elif command -v sudo >/dev/null 2>&1; then
  as_root() { sudo "$@"; }
else
  as_root() { die "need root for: $* (run as root or install sudo)"; }
fi

missing=()
command -v git >/dev/null 2>&1 || missing+=(git)
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ "${#missing[@]}" -gt 0 ]; then
  say "installing ${missing[*]}"
  as_root apt-get update -qq || die "apt-get update failed"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    ca-certificates "${missing[@]}" >&2 || die "could not install: ${missing[*]}"
fi

if [ -n "${LUAHOST_PACK_WORK:-}" ]; then
  work=$LUAHOST_PACK_WORK
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
clone="$work/luahost"
commit=$(git -C "$source_repo" rev-parse HEAD)
say "cloning $source_repo at $commit into $clone"
rm -rf "$clone"
git clone -q --no-checkout "$source_repo" "$clone"
git -C "$clone" checkout -q "$commit"

say "npm pack (its prepack sets up and builds what is missing; this takes some minutes)"
(cd "$clone" && npm pack --json --pack-destination "$out" >"$work/pack.json") || die "npm pack failed"
file=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))[0].filename)' "$work/pack.json")
say "made $out/$file"
echo "$out/$file"
