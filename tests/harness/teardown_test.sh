#!/usr/bin/env bash
# Runs worlds around small commands and checks that nothing of them is left: not after a normal
# exit, a failing command or a piece that fails to start, not after SIGTERM, and not after SIGKILL
# of the world alone or of its whole process tree (what ctest does on a timeout), where the
# janitor has to clean up.
# Usage: teardown_test.sh <path to world> [extra world options...]
set -u
WORLD=$1; shift
EXTRA=("$@")
scratch=$(mktemp -d /tmp/vellamor-teardown.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
touch "$scratch/start"
sleep 1  # whole-second mtimes: anything made by the worlds below is newer
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Pids of live (non-zombie) processes whose environment carries VELLAMOR_WORLD=$1 or whose
# command line mentions $1.
world_processes() {
  local w=$1 f pid st
  for f in $( (grep -lzxF -- "VELLAMOR_WORLD=$w" /proc/[0-9]*/environ
               grep -lzF -- "$w" /proc/[0-9]*/cmdline) 2>/dev/null); do
    pid=${f#/proc/}; pid=${pid%/*}
    st=$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null) || continue
    [[ $st == Z || $st == X ]] && continue
    echo "$pid"
  done | sort -u
}

# The command run in each world: reports the world, its display and its pieces' pids, leaves a
# child and a detached grandchild running, then waits or exits with a given status.
probe='
  { echo "W=$VELLAMOR_WORLD"; echo "D=${DISPLAY:-}"; cat "$VELLAMOR_WORLD/pieces"; } > "$OUT.tmp"
  sleep 300 &
  setsid sleep 301 &
  mv "$OUT.tmp" "$OUT"
  if [ "$MODE" = wait ]; then sleep 300; fi
  exit 7'

# check_gone <report file> <label> <seconds to wait>
check_gone() {
  local report=$1 label=$2 secs=$3
  [[ -f $report ]] || { fail "$label: the command did not run"; return; }
  local w d
  w=$(sed -n 's/^W=//p' "$report")
  d=$(sed -n 's/^D=//p' "$report")
  [[ -n $w ]] || { fail "$label: no world dir reported"; return; }
  local -a pieces
  mapfile -t pieces < <(grep -v '^[WD]=' "$report" | awk '{print $2}')
  [[ ${#pieces[@]} -ge 4 ]] || fail "$label: expected at least 4 pieces, got ${#pieces[@]}"
  local deadline=$((SECONDS + secs)) left
  while :; do
    left=$(world_processes "$w")
    [[ -z $left && ! -e $w ]] && break
    (( SECONDS >= deadline )) && break
    sleep 0.5
  done
  [[ -z $left ]] || fail "$label: processes left: $(for p in $left; do tr '\0' ' ' < /proc/$p/cmdline; echo -n '; '; done)"
  [[ ! -e $w ]] || fail "$label: world dir $w left"
  local p
  for p in "${pieces[@]}"; do
    st=$(cut -d' ' -f3 "/proc/$p/stat" 2>/dev/null)
    [[ -z $st || $st == Z ]] || fail "$label: piece pid $p still running: $(tr '\0' ' ' < /proc/$p/cmdline)"
  done
  if [[ -n $d ]]; then
    # The display's abstract socket is gone with the server (unless another world took the
    # number since, which needs the server to be gone first); no socket file is ever made.
    [[ /tmp/.X11-unix/X${d#:} -nt $scratch/start ]] && fail "$label: socket file of $d in /tmp/.X11-unix"
  fi
  echo "ok: $label ($w, display ${d:-none}) at ${SECONDS}s"
}

opts=(--keyring --wm --compositor "${EXTRA[@]}")

# 1. The command fails: its status comes back, everything goes.
OUT=$scratch/exit MODE=exit "$WORLD" "${opts[@]}" -- sh -c "$probe"
rc=$?
[[ $rc == 7 ]] || fail "exit: status $rc, want 7"
check_gone "$scratch/exit" exit 5

# 2. SIGTERM to the world while the command runs.
OUT=$scratch/term MODE=wait "$WORLD" "${opts[@]}" -- sh -c "$probe" &
wpid=$!
for ((i = 0; i < 600; i++)); do [[ -f $scratch/term ]] && break; sleep 0.1; done
kill -TERM "$wpid"
wait "$wpid"
rc=$?
[[ $rc == 143 ]] || fail "term: status $rc, want 143"
check_gone "$scratch/term" term 5

# 3. SIGKILL to the world (ctest's timeout): the janitor cleans up within a few seconds.
OUT=$scratch/kill MODE=wait "$WORLD" "${opts[@]}" -- sh -c "$probe" &
wpid=$!
for ((i = 0; i < 600; i++)); do [[ -f $scratch/kill ]] && break; sleep 0.1; done
kill -KILL "$wpid"
wait "$wpid" 2>/dev/null
check_gone "$scratch/kill" kill 30

# 4. A piece that fails to start: the world exits 125 and takes down what it had started.
mkdir -p "$scratch/bin" "$scratch/tmp"
printf '#!/bin/sh\necho "openbox: refusing" >&2\nexit 1\n' > "$scratch/bin/openbox"
chmod +x "$scratch/bin/openbox"
PATH=$scratch/bin:$PATH TMPDIR=$scratch/tmp "$WORLD" --keyring --wm -- true 2>"$scratch/fail.err"
rc=$?
[[ $rc == 125 ]] || fail "failed piece: status $rc, want 125"
grep -q "openbox: exited before it was ready" "$scratch/fail.err" || fail "failed piece: message: $(cat "$scratch/fail.err")"
grep -q "openbox: refusing" "$scratch/fail.err" || fail "failed piece: the piece's log is not shown"
sleep 1
left=$( (grep -lzF -- "VELLAMOR_WORLD=$scratch/tmp/" /proc/[0-9]*/environ) 2>/dev/null)
[[ -z $left ]] || fail "failed piece: processes left: $left"
[[ -z $(ls -A "$scratch/tmp") ]] || fail "failed piece: world dir left: $(ls -A "$scratch/tmp")"
echo "ok: failed piece"

# 5. Like ctest's timeout: the world and its direct children (the pieces, the command) all get
# SIGKILL at once; Xvfb cannot remove its lock, the janitor does.
OUT=$scratch/tree MODE=wait "$WORLD" "${opts[@]}" -- sh -c "$probe" &
wpid=$!
for ((i = 0; i < 600; i++)); do [[ -f $scratch/tree ]] && break; sleep 0.1; done
kill -STOP "$wpid"
for c in $(ps -o pid= --ppid "$wpid"); do kill -KILL "$c"; done
kill -KILL "$wpid"
wait "$wpid" 2>/dev/null
check_gone "$scratch/tree" tree-kill 30

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all clean"
