#!/usr/bin/env bash
# The table reader across the releases of each supported line: for each
# variant of the matrix below, a venv of its own (cached under
# .venv-releases/, made again only when its pins change) holding those
# pandas, SQLAlchemy and PyMySQL releases and this package, and in it the
# reader's differential tests. Then the check that every fingerprint of the
# reader's table of verified code (src/tablescope/variants.inc) is that of
# a release run here or by the stacks' own runs, and that each run here
# takes the reader. The matrix holds the oldest and newest release of each
# minor line and one release of every distinct variant of the code the
# reader relies on (scripts/fingerprints.py finds them; README, "Releases").
#
# Usage: scripts/releases.sh [pytest arguments]
# ORVEKSDK_RELEASES_ONLY="name ..." picks variants. Two variants run side by
# side (two cores; a test run keeps about one busy).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/stack.sh"
cd "$root"

# name  interpreter  pins
matrix=(
  "p22-s20-m110 3.12 pandas==2.2.0 SQLAlchemy==2.0.36 PyMySQL==1.1.0 numpy==1.26.4"
  "p23-s20-m120 3.12 pandas==2.3.0 SQLAlchemy==2.0.59 PyMySQL==1.2.0"
  "p23-s20-m113 3.12 pandas==2.3.3 SQLAlchemy==2.0.59 PyMySQL==1.1.3"
  "p30-s21-m121 3.12 pandas==3.0.0 SQLAlchemy==2.1.0 PyMySQL==1.2.1"
  "p31-s21-m123 3.12 pandas==3.1.0 SQLAlchemy==2.1.10 PyMySQL==1.2.3"
  "p30-s21-m123-py313 3.13 pandas==3.0.6 SQLAlchemy==2.1.7 PyMySQL==1.2.3"
  "p23-s20-m113-py313 3.13 pandas==2.3.3 SQLAlchemy==2.0.59 PyMySQL==1.1.3"
)
# The reader's differential tests: every table of each kind against the
# statements, the sample database, generated tables, a user's hooks, rows
# shorter than their description and values a processor refuses, and the
# report. (The faults of the connection itself are the driver's reading,
# the same on every release: the stacks' runs hold them.)
tests=(tests/test_table_reader.py tests/test_reader_sample.py tests/test_reader_report.py)
select="frames_and_cache or generated or hooks or shorter or refuses or sample or report"

setup_one() {
  local name="$1" python="$2"; shift 2
  local venv="$root/.venv-releases/$name" py
  local want="$python $* pytest hypothesis scikit-learn scikit-build-core cmake ninja"
  if [ "$(cat "$venv/.pins" 2>/dev/null)" != "$want" ]; then
    py="$(find_python "$python")" || { echo "releases.sh: CPython $python not found" >&2; return 1; }
    rm -rf "$venv"
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip --disable-pip-version-check -q install "$@" pytest hypothesis scikit-learn \
      scikit-build-core cmake ninja 2> >(grep -v "^WARNING: Location" >&2)
    echo "$want" > "$venv/.pins"
  fi
  # One build folder per interpreter: only what changed is built again.
  ORVEKSDK_TESTING=OFF "$venv/bin/python" -m pip --disable-pip-version-check -q install --no-build-isolation \
    --no-deps -C build-dir="$root/build/releases-$python" "$root" 2> >(grep -v "^WARNING: Location" >&2)
}

run_one() {
  local name="$1" python="$2"; shift 2
  local venv="$root/.venv-releases/$name" start=$SECONDS
  echo "== $name (CPython $python: $*)"
  rm -f "$venv/fingerprints.json"
  # Builds of one interpreter share a folder: one at a time.
  flock "$root/build/.releases-$python.lock" bash -c "$(declare -f setup_one find_python); root='$root'; setup_one $name $python $*"
  ORVEKSDK_RELEASES=1 ORVEKSDK_GENERATED_EXAMPLES=20 "$venv/bin/pytest" -q -p no:cacheprovider "${tests[@]}" -k "$select" "${pytest_args[@]}"
  "$venv/bin/python" "$root/scripts/fingerprints.py" installed > "$venv/fingerprints.json"
  echo "== $name: $((SECONDS - start)) s"
}

pytest_args=("$@")
mkdir -p "$root/build" "$root/.venv-releases"
only="${ORVEKSDK_RELEASES_ONLY:-}"
picked=()
for entry in "${matrix[@]}"; do
  name="${entry%% *}"
  if [ -z "$only" ] || [[ " $only " == *" $name "* ]]; then picked+=("$entry"); fi
done

start=$SECONDS
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
status=0
i=0
pids=()
for entry in "${picked[@]}"; do
  # shellcheck disable=SC2086
  ( run_one $entry ) > "$logs/$i" 2>&1 &
  pids+=($!)
  i=$((i + 1))
  # two at a time
  if [ "${#pids[@]}" -ge 2 ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for log in "$logs"/*; do cat "$log"; done

# Every fingerprint of the table is that of a release run here or by the
# stacks' runs (their venvs, where made), and every run took the reader.
echo "== the table of verified code against the releases run"
fingerprint_files=()
for entry in "${picked[@]}"; do
  file="$root/.venv-releases/${entry%% *}/fingerprints.json"
  [ -f "$file" ] && fingerprint_files+=("$file")
done
# (A venv of the sid root's interpreters links to a python only the root
# has: its pyvenv.cfg tells that it was made.)
for stack_run in pinned:3.12 latest:3.12 latest:3.13 latest:3.14 latest:3.15; do
  stack_paths "${stack_run%%:*}" "${stack_run#*:}"
  if [ -f "$venv/pyvenv.cfg" ] &&
     on_python "${stack_run#*:}" "$venv/bin/python" "$root/scripts/fingerprints.py" installed \
       > "$logs/stack-${stack_run/:/-}.json" 2>/dev/null; then
    fingerprint_files+=("$logs/stack-${stack_run/:/-}.json")
  fi
done
if [ -z "$only" ]; then
  python3 "$root/scripts/fingerprints.py" check "$root/src/tablescope/variants.inc" "${fingerprint_files[@]}" || status=1
fi
echo "== releases: $((SECONDS - start)) s"
exit "$status"
