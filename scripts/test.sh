#!/usr/bin/env bash
# Sets up and runs the whole test suite: on each stack and interpreter, each
# in its own venv and build folder (scripts/setup.sh), then on the binary
# wheels and the sdist a user installs (scripts/wheels.sh). The runs:
#   pinned          the pinned stack on CPython 3.12, then again in the
#                   sanitizer build of it (without the soak tests, which
#                   measure growth and would take most of its time);
#   latest          today's releases on CPython 3.12 (without the soak tests;
#                   here and in the three runs below the interrupted reads
#                   at every third point, ORVEKSDK_INTERRUPT_POINTS=few: the
#                   pinned run has them all);
#   latest:3.13     today's releases on CPython 3.13 (without the soak tests);
#   latest:3.14     today's releases on CPython 3.14, inside the Debian sid
#                   root (scripts/sid_root.sh, made on first use; without the
#                   soak tests);
#   latest:3.15     the same on CPython 3.15;
#   releases        the table reader's differential tests on each release
#                   variant of pandas, SQLAlchemy and PyMySQL
#                   (scripts/releases.sh, venvs of its own), and after
#                   every run the check of its table of verified code;
#   wheels          the four wheels and the sdist, each installed into a
#                   fresh venv of its interpreter (tests/test_wheel.py).
# (The pinned line runs on 3.12 only: numpy 1.26 has no wheels for 3.13 or later.)
#
# The machine has two cores and a suite run keeps about one busy (the rest
# is the database server and waiting on it), so the runs go in two lanes
# side by side, each lane's runs in order; each lane's output is printed
# whole when it ends. The pinned stack is set up first, alone (it installs
# the MariaDB server when missing). The first run that needs the sid root
# makes it (once per machine; it is kept), and a run of the other lane that
# needs it meanwhile waits for it (sid_root.sh's lock). A run that
# fails does not stop the runs after it: each run prints its time and
# status, and the command fails when any run failed. No test depends on the
# time of another process; each pytest session starts its own private
# server.
#
# Extra arguments go to pytest in every suite run. ORVEKSDK_RUNS picks runs
# ("latest:3.13 wheels", say), each keeping its lane; ORVEKSDK_SKIP_SANITIZER=1
# leaves the sanitizer run out; ORVEKSDK_LANES=1 runs them all in one lane,
# in order.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/stack.sh"
cd "$root"

# The two lanes, each in order, balanced by the runs' times in a measured
# run from a fresh clone (README): the pinned run (the suite, then the
# sanitizer run), the wheels (four wheels built from the sdist, five
# installs) and 3.15 in one; 3.14 (which makes the sid root long before the
# other lane needs it), 3.12, 3.13 and the release matrix in the other.
# The check of the reader's table of verified code, which reads every
# stack's venv, comes after both lanes.
lane_a="pinned wheels latest:3.15"
lane_b="latest:3.14 latest latest:3.13 releases"

one_run() {
  local run="$1"; shift
  if [ "$run" = releases ]; then
    # the table reader across releases (its own venvs); the check of its
    # table after every run
    ORVEKSDK_RELEASES_CHECK=later bash "$root/scripts/releases.sh"
  elif [ "$run" = wheels ]; then
    bash "$root/scripts/wheels.sh" "$root/dist"
    stack_paths pinned
    [ -x "$venv/bin/python" ] || bash "$root/scripts/setup.sh" --stack pinned
    echo "== the wheels and the sdist, each in a fresh venv"
    ORVEKSDK_DIST="$root/dist" "$venv/bin/pytest" tests/test_wheel.py
  else
    local stack="${run%%:*}" python="${run#*:}"
    [ "$python" != "$run" ] || python=3.12
    stack_paths "$stack" "$python"
    bash "$root/scripts/setup.sh" --with-db --stack "$stack" --python "$python"
    if [ "$stack" = pinned ]; then
      echo "== the suite on the pinned stack (CPython $python)"
      "$venv/bin/pytest" "$@"
      if [ "${ORVEKSDK_SKIP_SANITIZER:-0}" != 1 ]; then
        echo "== the suite again, in the sanitizer build"
        ORVEKSDK_VENV="$venv" ORVEKSDK_SET_UP=1 bash "$root/scripts/sanitize.sh" -m "not soak" "$@"
      fi
    else
      echo "== the suite on today's releases (CPython $python$(in_sid "$python" && echo ", in the sid root"))"
      # The interrupted reads at every third point (the pinned run has them all).
      export ORVEKSDK_INTERRUPT_POINTS=few
      on_python "$python" "$venv/bin/pytest" -m "not soak" "$@"
    fi
  fi
}

# lane RUNS SUMMARY [pytest args]: the runs in order, each to its end whether
# or not one before it failed; each run's time and status go to the output
# and to the file SUMMARY. Each run is a subshell with errexit, so lane must
# never be called where errexit is ignored (a condition, `||`): the status of
# the runs is read from SUMMARY instead.
lane() {
  local runs="$1" summary="$2" run code start
  shift 2
  : > "$summary"
  for run in $runs; do
    start=$SECONDS
    set +e
    ( set -e; one_run "$run" "$@" )
    code=$?
    set -e
    if [ "$code" = 0 ]; then
      echo "== $run: $((SECONDS - start)) s" | tee -a "$summary"
    else
      echo "== $run: $((SECONDS - start)) s, FAILED (exit $code)" | tee -a "$summary"
    fi
  done
}

# The runs asked for, each kept in its lane.
known=" $lane_a $lane_b "
runs="${ORVEKSDK_RUNS:-$lane_a $lane_b}"
for run in $runs; do
  [[ "$known" == *" $run "* ]] || { echo "test.sh: unknown run '$run' (runs:$known)" >&2; exit 2; }
done
pick() { local run out=""; for run in $1; do [[ " $runs " != *" $run "* ]] || out="$out $run"; done; echo "$out"; }
first="$(pick "$lane_a")" rest="$(pick "$lane_b")"

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
start=$SECONDS
if [ "${ORVEKSDK_LANES:-2}" = 1 ] || [ -z "$first" ] || [ -z "$rest" ]; then
  lane "$runs" "$logs/summary" "$@"
else
  echo "== setting up the pinned stack"
  stack_paths pinned
  bash "$root/scripts/setup.sh" --with-db --stack pinned
  lane "$first" "$logs/summary-first" "$@" > "$logs/first" 2>&1 & first_pid=$!
  lane "$rest" "$logs/summary-rest" "$@" > "$logs/rest" 2>&1 & rest_pid=$!
  for side in first rest; do
    pid="${side}_pid"
    wait "${!pid}" || echo "== the lane ended early, FAILED (exit $?)" >> "$logs/summary-$side"
    echo "==== the lane of:${!side}"
    cat "$logs/$side"
    if grep -q FAILED "$logs/summary-$side"; then echo "==== that lane failed"; fi
  done
  echo "==== the runs"
  cat "$logs/summary-first" "$logs/summary-rest" > "$logs/summary"
  cat "$logs/summary"
fi
if [[ " $runs " == *" releases "* ]]; then
  check_start=$SECONDS
  if bash "$root/scripts/releases.sh" --check; then
    echo "== the releases' table: $((SECONDS - check_start)) s" | tee -a "$logs/summary"
  else
    echo "== the releases' table: $((SECONDS - check_start)) s, FAILED" | tee -a "$logs/summary"
  fi
fi
echo "== all runs: $((SECONDS - start)) s"
! grep -q FAILED "$logs/summary"
