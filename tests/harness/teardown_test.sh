#!/usr/bin/env bash
# Runs worlds around small commands and checks that nothing of them is left: not after a normal
# exit, not after a failing command, not after SIGTERM, and not after SIGKILL of the world itself
# (what ctest does on a timeout), where the janitor has to clean up.
# Usage: teardown_test.sh <path to world> [extra world options...]
set -u
WORLD=$1; shift
EXTRA=("$@")
scratch=$(mktemp -d /tmp/vellamor-teardown.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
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
    [[ ! -e /tmp/.X${d#:}-lock ]] || [[ $label == kill* ]] || fail "$label: X lock file of $d left"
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

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all clean"
