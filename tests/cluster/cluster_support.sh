# Shared by the cluster tests (sourced): temporary folders, free ports, the mixed list, the
# comparison with one whole run, and stopping only what the test started.
#
# A test sets these before it sources this file:
#   TOOL   the built imgbatch
#   SUITE  the PngSuite folder of the test data
# and gets:
#   WORK   a fresh temporary folder, removed at the end
#   skip REASON        ends the test as skipped (status 77; ctest shows the reason)
#   fail MESSAGE       ends the test as failed
#   started PID...     pids to end when the test ends, however it ends (a watchdog in a session
#                      of its own ends them too when the test itself is killed outright)
#   run COMMAND...     runs a command so that a signal to the test is acted on at once
#   on_exit COMMAND    a command to run first when the test ends (scancel and the like)
#   free_port          a TCP port on 127.0.0.1 that nothing listens on
#   make_list FOLDER   the 200-line mixed list and its inputs in FOLDER
#   whole_run FOLDER   the mixed list run once, whole, in FOLDER (reference for same_outputs)
#   same_outputs A B   fails unless in/ and out/ of A and B hold the same files, byte for byte
#   reports_cover FOLDER GLOB   fails unless the reports name every line 1..200 exactly once

set -u

SUPPORT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/imgbatch-cluster.XXXXXX")
chmod 755 "$WORK"
PIDS=()
EXIT_HOOKS=()

skip() {
  echo "SKIPPED: $*"
  exit 77
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

started() {
  PIDS+=("$@")
  printf '%s\n' "$@" >>"$WORK/pids"
}

run() {
  "$@" &
  wait $!
}
# (A subshell with & and wait $! does the same for commands that need a folder of their own.)

on_exit() {
  EXIT_HOOKS+=("$1")
}

# Every process whose working folder or command line is inside WORK: the jobs' steps and tasks
# that a daemon started for this test, and nothing else on the machine.
processes_in_work() {
  local dir pid cwd
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [[ $pid == "$$" || $pid == "$BASHPID" || $pid == "${WATCHDOG:-}" ]] && continue
    cwd=$(readlink "$dir/cwd" 2>/dev/null) || continue
    if [[ $cwd == "$WORK" || $cwd == "$WORK"/* ]] ||
      { tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null | grep -qF -- "$WORK"; then
      echo "$pid"
    fi
  done
}

cleanup() {
  local status=$?
  set +e
  local hook pid
  for hook in "${EXIT_HOOKS[@]}"; do eval "$hook" >/dev/null 2>&1; done
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 50); do
    local alive=0
    for pid in "${PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [[ $alive == 0 ]] && break
    sleep 0.1
  done
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in $(processes_in_work); do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  # Without its file the watchdog ends by itself within a second; it is waited for, so that
  # nothing of the test outlives it.
  rm -f "$WORK/pids"
  for _ in $(seq 30); do
    kill -0 "$WATCHDOG" 2>/dev/null || break
    sleep 0.1
  done
  local left
  left=$(processes_in_work)
  for pid in "${PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && left+=" $pid"; done
  if [[ -n ${left// /} ]]; then
    echo "FAILED: processes left running: $left" >&2
    status=1
  fi
  if [[ $status != 0 && $status != 77 && -n ${KEEP_LOGS:-} ]]; then
    for log in "$WORK"/*.log; do
      [[ -f $log ]] && { echo "--- $log"; tail -n 30 "$log"; }
    done
  fi
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The watchdog: when the test is gone without its cleanup (SIGKILL from a timeout), it ends the
# processes named in WORK/pids and those working inside WORK, and removes WORK. It reads the file each second, as pids come.
: >"$WORK/pids"
setsid bash -c '
  test=$1 work=$2 pids=()
  while kill -0 "$test" 2>/dev/null; do
    [[ -f $work/pids ]] || exit 0
    mapfile -t pids <"$work/pids"
    sleep 1
  done
  [[ -d $work ]] || exit 0
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for dir in /proc/[0-9]*; do
    cwd=$(readlink "$dir/cwd" 2>/dev/null) || continue
    [[ $cwd == "$work" || $cwd == "$work"/* ]] && kill -KILL "${dir#/proc/}" 2>/dev/null
  done
  rm -rf "$work"
' watchdog "$$" "$WORK" </dev/null >/dev/null 2>&1 &
WATCHDOG=$!
disown "$WATCHDOG"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

make_list() {
  python3 "$SUPPORT_DIR/../support/mixed_list.py" "$1" "$SUITE" || fail "cannot make the list"
}

whole_run() {
  make_list "$1"
  (cd "$1" && exec "$TOOL" -q -k --report whole.jsonl list.lst 2>>"$WORK/whole-run.log") &
  wait $!
  local status=$?
  [[ $status == 1 ]] || fail "the whole run ended with $status, not 1"
}

same_outputs() {
  local a=$1 b=$2
  (cd "$a" && find in out -type f | LC_ALL=C sort) >"$WORK/files-a"
  (cd "$b" && find in out -type f | LC_ALL=C sort) >"$WORK/files-b"
  diff -u "$WORK/files-a" "$WORK/files-b" || fail "the runs left different files"
  local file
  while read -r file; do
    cmp -s "$a/$file" "$b/$file" || fail "'$file' differs from the whole run's"
  done <"$WORK/files-a"
  [[ -s $WORK/files-a ]] || fail "no outputs at all"
}

reports_cover() {
  local folder=$1 glob=$2
  # shellcheck disable=SC2086
  (cd "$folder" && cat $glob) | sed -n 's/^{"line":\([0-9]*\),.*/\1/p' | sort -n >"$WORK/lines"
  seq 1 200 >"$WORK/expected"
  diff -q "$WORK/expected" "$WORK/lines" >/dev/null ||
    fail "the reports do not name lines 1..200 once each: $(diff "$WORK/expected" "$WORK/lines" | head -5 | tr '\n' ' ')"
}
