#!/usr/bin/env bash
# Builds everything and runs the demo of the main job.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh"
venv="${ZARN_VENV:-$root/.venv}"
PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}" exec "$venv/bin/python" "$root/examples/demo.py"
