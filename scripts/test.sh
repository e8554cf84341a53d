#!/usr/bin/env bash
# Builds everything and runs every test: the C++ engine tests (ctest) and the
# Python tests (pytest, in parallel processes; the tests that kill processes
# or race them on timed windows run after the rest, fewer at a time).
# ZARN_TEST_JOBS=N sets the number of parallel test processes (default: nproc).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh"
venv="${ZARN_VENV:-$root/.venv}"
build_dir="${ZARN_BUILD_DIR:-$root/build/${BUILD_TYPE:-Release}}"
jobs="${ZARN_TEST_JOBS:-$(nproc)}"
quiet_jobs=$(( jobs / 2 > 0 ? jobs / 2 : 1 ))

status=0
(cd "$build_dir" && ctest --output-on-failure -j "$jobs") || status=1
# A passing test's temporary folder goes with it: a full run would otherwise
# leave gigabytes behind, and folder names (so table paths) come round again
# as they do for a user who drops a database and makes it anew.
pytest=(env PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}" "$venv/bin/python" -m pytest -q -p no:cacheprovider
        -o tmp_path_retention_policy=failed)
"${pytest[@]}" -n "$jobs" --dist worksteal -m "not quiet" "$root/tests/python" || status=1
"${pytest[@]}" -n "$quiet_jobs" --dist worksteal -m quiet "$root/tests/python" || status=1
exit $status
