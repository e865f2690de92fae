#!/usr/bin/env bash
# The whole test suite: sets up what is missing, checks the formatting of the
# C and C++, builds, and runs every test file natively on Linux, under
# ASan+UBSan on Linux, and on 32-bit Windows under Wine with the Windows ia32
# Node.js.
#   scripts/test.sh [format] [linux] [asan] [windows] [tsan]   (default: the first four)
# LUAHOST_TEST_CONCURRENCY=N runs N test files at a time (default 4).
# As npm start does, it says in one line per leg and step what it does; each
# step's full output goes to a file of its own in build/test-logs/, which the
# line names when the step fails. The line before the last names the tests
# that failed; the last line is always `test: N passed, N failed, N skipped`.
# The fuzzing leg (luahost/test/fuzz-*.test.js) runs its full count of cases on
# the sanitizer legs, where LUAHOST_SANITIZED=1, and a small one on the others;
# LUAHOST_FUZZ_CASES=N sets the count of each kind on every leg.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

legs=("$@")
# The machine may be shared: 4 test files at a time unless told otherwise.
concurrency=${LUAHOST_TEST_CONCURRENCY:-4}
[ "${#legs[@]}" -gt 0 ] || legs=(format linux asan windows)
for leg in "${legs[@]}"; do
  case "$leg" in
    format | linux | asan | windows | tsan) ;;
    *) echo "test: unknown leg $leg (format, linux, asan, windows, tsan)" >&2; exit 2 ;;
  esac
done

# LUAHOST_TEST_LOG_DIR puts the logs elsewhere (the suite's own test of this
# script does, so as not to empty the folder of the run it is part of).
log_dir=${LUAHOST_TEST_LOG_DIR:-$root/build/test-logs}
rm -rf "$log_dir" && mkdir -p "$log_dir"
steps_name=test
# shellcheck source=scripts/steps.sh
source "$root/scripts/steps.sh"

mapfile -t test_files < <(find luahost plugwatch test -name '*.test.js' -not -path '*/node_modules/*' | sort)
# The tests that hold for any runtime library with the exports that the
# runtime kit gives it, run again on the kit's runtimes: built from the Lua
# sources on both platforms, and over Debian's liblua5.1 on Linux.
runtime_test_files=(luahost/test/{dostring,conversion,eval,output,output-literals,extension-methods,limits}.test.js)
# LUAHOST_TEST_FILES="a.test.js b.test.js" runs only these, in every step.
if [ -n "${LUAHOST_TEST_FILES:-}" ]; then
  read -r -a test_files <<<"$LUAHOST_TEST_FILES"
  runtime_test_files=("${test_files[@]}")
fi

# The test runner's options: TAP, whose counts and failures this script reads.
runner=(--test --test-reporter=tap --test-concurrency="$concurrency")
failed_steps=()   # "leg: step (log)" of every step that failed
failed_tests=()   # "log name: test" of every test that failed

# run_tests LEG DESCRIPTION LOG COMMAND...: runs a test runner with its TAP
# output in build/test-logs/LOG.log and says in one line what it counted.
run_tests() {
  local leg=$1 what=$2 name=$3 log="$log_dir/$3.log" started=$SECONDS status=0
  shift 3
  printf 'test: %s: %s ... ' "$leg" "$what"
  "$@" >"$log" 2>&1 </dev/null || status=$?
  local counts
  counts="$(count pass "$log") passed, $(count fail "$log") failed, $(count skipped "$log") skipped"
  # A runner that counted nothing did not run the tests (it reported elsewhere, say).
  if [ "$status" -eq 0 ] && ! grep -q '^# tests [1-9]' "$log"; then status=1; fi
  if [ "$status" -eq 0 ]; then
    echo "$counts$(step_took "$started")"
    return 0
  fi
  echo "$counts$(step_took "$started"); the full output is in $log"
  local failures
  mapfile -t failures < <(node scripts/tap-failures.js "$root" "$log")
  [ "${#failures[@]}" -gt 0 ] || failures=("(no test failed: the runner ended with status $status)")
  printf '  | %s\n' "${failures[@]}"
  for failure in "${failures[@]}"; do failed_tests+=("$name: $failure"); done
  return 1
}

# leg_step LEG DESCRIPTION LOG COMMAND...: a step other than a test run.
leg_step() {
  local leg=$1 what=$2
  steps_log="$log_dir/$3.log"
  shift 3
  try_step "$leg: $what" "$@" || { failed_steps+=("$leg: $what ($steps_log)"); return 1; }
}

# The sum of a runner's own "# pass N" (fail, skipped) lines in the given logs.
count() {
  local what=$1
  shift
  cat "$@" 2>/dev/null | sed -n "s/^# $what \([0-9][0-9]*\)\$/\1/p" | awk '{ n += $1 } END { print n + 0 }'
}

# Runs the suite against a sanitizer build, with the sanitizer's runtime preloaded into node:
#   run_sanitized LEG PRESET LIBRARY VAR=VALUE...
run_sanitized() {
  local leg=$1 preset=$2 library=$3
  shift 3
  leg_step "$leg" "building ($preset)" "$leg-build" bash scripts/build.sh "$preset" || return 1
  run_tests "$leg" "the tests" "$leg-tests" \
    env LUAHOST_ADDON_DIR="$root/build/$preset/out" \
    LUAHOST_FIXTURE_DIR="$root/build/$preset/fixtures" \
    LUAHOST_SANITIZED=1 \
    LD_PRELOAD="$(gcc -print-file-name="$library")" \
    "$@" node "${runner[@]}" "${test_files[@]}"
}

# The formatting of the C and C++ (scripts/format.sh --check), counted as one
# test; a failure names the files that differ.
check_format() {
  local log="$log_dir/format.log" started=$SECONDS status=0
  printf 'test: format: the C and C++ formatting ... '
  bash scripts/format.sh --check >"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -eq 0 ]; then
    printf '# pass 1\n' >>"$log"
    echo "1 passed, 0 failed, 0 skipped$(step_took "$started")"
    return 0
  fi
  printf '# fail 1\n' >>"$log"
  echo "0 passed, 1 failed, 0 skipped$(step_took "$started"); the full output is in $log"
  local failures
  # The files that differ, as the script lists them; else why it could not check.
  mapfile -t failures < <(sed -n 's/^format: differs: //p' "$log")
  [ "${#failures[@]}" -gt 0 ] || mapfile -t failures < <(sed -n 's/^format: error: //p' "$log")
  [ "${#failures[@]}" -gt 0 ] || failures=("(scripts/format.sh --check ended with status $status)")
  printf '  | %s\n' "${failures[@]}"
  for failure in "${failures[@]}"; do failed_tests+=("format: $failure"); done
  return 1
}

# A leg's status is its worst step's; a failed build ends the leg.
run_leg() {
  local leg=$1 status=0
  case "$leg" in
    format)
      check_format || status=1
      ;;
    linux)
      local fixtures="$root/build/linux-x64/fixtures"
      leg_step linux "building (linux-x64)" linux-build bash scripts/build.sh linux-x64 || return 1
      run_tests linux "the tests" linux-tests \
        node "${runner[@]}" "${test_files[@]}" || status=1
      run_tests linux "the runtime tests on the kit's runtime built from the Lua sources" linux-kit-lua-source \
        env LUAHOST_TEST_RUNTIME="$fixtures/fixture-kit-lua-source.so" \
        node "${runner[@]}" "${runtime_test_files[@]}" || status=1
      run_tests linux "the runtime tests on the kit's runtime over the system's liblua5.1" linux-kit-system-lua \
        env LUAHOST_TEST_RUNTIME="$fixtures/fixture-kit-system-lua.so" \
        node "${runner[@]}" "${runtime_test_files[@]}" || status=1
      ;;
    asan)
      run_sanitized asan linux-asan libasan.so \
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 || status=1
      ;;
    # --- optional leg, not in the default set: ThreadSanitizer -----------------
    # Node.js is not instrumented; the sanitizer is preloaded into it and sees
    # the modules' own accesses and the host's locks (see scripts/tsan.supp).
    tsan)
      run_sanitized tsan linux-tsan libtsan.so \
        TSAN_OPTIONS="halt_on_error=1 suppressions=$root/scripts/tsan.supp" || status=1
      ;;
    # --- end of the optional leg ----------------------------------------------
    windows)
      leg_step windows "building (win32-ia32)" windows-build bash scripts/build.sh win32-ia32 || return 1
      run_tests windows "the tests" windows-tests \
        bash scripts/wine-node.sh "${runner[@]}" "${test_files[@]}" || status=1
      run_tests windows "the runtime tests on the kit's runtime built from the Lua sources" windows-kit-lua-source \
        env LUAHOST_TEST_RUNTIME="Z:$root/build/win32-ia32/fixtures/fixture-kit-lua-source.dll" \
        bash scripts/wine-node.sh "${runner[@]}" "${runtime_test_files[@]}" || status=1
      ;;
  esac
  return "$status"
}

failed_legs=()
steps_log="$log_dir/setup.log"
if try_step "setting up what is missing (all)" bash scripts/setup.sh; then
  for leg in "${legs[@]}"; do
    run_leg "$leg" || failed_legs+=("$leg")
  done
else
  failed_legs=("${legs[@]}")
  failed_steps+=("setting up ($steps_log)")
fi

passed=$(count pass "$log_dir"/*.log) failures=$(count fail "$log_dir"/*.log) skipped=$(count skipped "$log_dir"/*.log)
# A step that failed before its runner reported still counts as a failure.
[ "${#failed_steps[@]}" -eq 0 ] || failures=$((failures + ${#failed_steps[@]}))
[ "${#failed_legs[@]}" -eq 0 ] || [ "$failures" -gt 0 ] || failures=${#failed_legs[@]}
if [ "${#failed_legs[@]}" -eq 0 ]; then
  echo "test: all legs passed (${legs[*]})"
else
  # At most 20 names, so that the line stays readable; the logs hold them all.
  shown=("${failed_steps[@]}" "${failed_tests[@]}")
  more=""
  if [ "${#shown[@]}" -gt 20 ]; then
    more="; and $((${#shown[@]} - 20)) more (see the logs)"
    shown=("${shown[@]:0:20}")
  fi
  joined=$(printf '%s; ' "${shown[@]}")
  echo "test: FAILED (${failed_legs[*]}): ${joined%; }$more"
fi
echo "test: $passed passed, $failures failed, $skipped skipped"
[ "${#failed_legs[@]}" -eq 0 ]
