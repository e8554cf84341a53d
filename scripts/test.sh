#!/usr/bin/env bash
# Builds everything and runs every test: the C++ engine tests (ctest) and the
# Python tests (pytest).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh"
venv="${ZARN_VENV:-$root/.venv}"
build_dir="${ZARN_BUILD_DIR:-$root/build/${BUILD_TYPE:-Release}}"

status=0
(cd "$build_dir" && ctest --output-on-failure -j "$(nproc)") || status=1
PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}" "$venv/bin/python" -m pytest -q "$root/tests/python" || status=1
exit $status
