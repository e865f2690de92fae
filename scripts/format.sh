#!/usr/bin/env bash
# Formats the project's own C and C++ with clang-format, in the style that
# .clang-format (and the nested ones of the C folders) describes.
#   scripts/format.sh [--check] [FILE...]
# Without --check it rewrites the files in place; with --check it changes
# nothing, lists the files whose formatting differs (with the difference) and
# ends with status 1 when there is one. Without FILE it takes every C and C++
# file of the folders below. The style is measured against Debian 12's
# clang-format, version 14 (scripts/setup.sh installs it): another version
# formats some constructs differently, so it is refused rather than trusted.
# CLANG_FORMAT names the program (default: clang-format-14, else clang-format).
set -euo pipefail
caller=$PWD
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# What is ours: every C and C++ file under these folders. The stock Lua
# sources live in .cache/, and node_modules/, build/ and prebuilds/ lie
# outside them; the patches to Lua are diffs, never reformatted.
our_folders=(luahost plugwatch lua-runtime bench test/native cmake)
not_ours=(lua-runtime/patches)

check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi

say() { printf 'format: %s\n' "$*"; }
die() { printf 'format: error: %s\n' "$*" >&2; exit 2; }

clang_format=${CLANG_FORMAT:-}
if [ -z "$clang_format" ]; then
  clang_format=clang-format
  ! command -v clang-format-14 >/dev/null 2>&1 || clang_format=clang-format-14
fi
command -v "$clang_format" >/dev/null 2>&1 ||
  die "$clang_format is not installed (bash scripts/setup.sh installs Debian's clang-format)"
version=$("$clang_format" --version 2>/dev/null || true)
[[ "$version" =~ clang-format\ version\ 14\. ]] ||
  die "$clang_format is not clang-format 14, which the style is measured against (${version:-no version}); set CLANG_FORMAT to a clang-format 14 (bash scripts/setup.sh installs Debian's)"

our_files() {
  local prune=()
  for folder in "${not_ours[@]}"; do prune+=(-path "$folder" -prune -o); done
  find "${our_folders[@]}" "${prune[@]}" -type f \
    \( -name '*.c' -o -name '*.h' -o -name '*.cc' -o -name '*.cpp' -o -name '*.hpp' \) -print | LC_ALL=C sort
}

files=()
for file in "$@"; do
  case "$file" in
    /*) files+=("$file") ;;
    *) files+=("$caller/$file") ;;
  esac
done
if [ "${#files[@]}" -eq 0 ]; then
  for folder in "${our_folders[@]}"; do [ -d "$folder" ] || die "no folder $folder in $root"; done
  mapfile -t files < <(our_files)
fi
[ "${#files[@]}" -gt 0 ] || die "no C or C++ file found"
for file in "${files[@]}"; do
  [ -f "$file" ] || die "no such file: $file"
done

if [ "$check" -eq 0 ]; then
  "$clang_format" -i --style=file "${files[@]}"
  say "formatted ${#files[@]} files"
  exit 0
fi

scratch=$(mktemp)
trap 'rm -f "$scratch"' EXIT
differing=()
for file in "${files[@]}"; do
  "$clang_format" --style=file "$file" >"$scratch" || die "clang-format failed on $file"
  cmp -s "$scratch" "$file" && continue
  differing+=("$file")
  diff -u --label "$file" --label "$file (formatted)" "$file" "$scratch" || true
done
if [ "${#differing[@]}" -gt 0 ]; then
  printf 'format: differs: %s\n' "${differing[@]}"
  say "${#differing[@]} of ${#files[@]} files differ from their formatting (bash scripts/format.sh formats them)"
  exit 1
fi
say "${#files[@]} files formatted as .clang-format says"
