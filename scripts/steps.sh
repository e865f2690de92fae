# Sourced by scripts/start.sh and scripts/test.sh: runs the steps of a command
# in one line each, with their full output in the file named by $steps_log,
# which is named when a step fails.
#   step DESCRIPTION COMMAND...       a failing step ends the run
#   try_step DESCRIPTION COMMAND...   a failing step returns 1
steps_name=${steps_name:-start}

# " (N s)" for a step that began at second $1, when it took 2 s or more: only
# the long steps say how long they took.
step_took() {
  local took=$((SECONDS - $1))
  if [ "$took" -ge 2 ]; then printf ' (%s s)' "$took"; fi
}

try_step() {
  local what=$1 started=$SECONDS
  shift
  printf '%s: %s ... ' "$steps_name" "$what"
  printf '\n=== %s\n' "$what" >>"$steps_log"
  if "$@" >>"$steps_log" 2>&1; then
    echo "done$(step_took "$started")"
  else
    echo "failed"
    tail -n 15 "$steps_log" | sed 's/^/  | /' >&2
    echo "$steps_name: the full log is in $steps_log" >&2
    return 1
  fi
}

step() {
  try_step "$@" || exit 1
}
