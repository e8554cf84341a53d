#!/usr/bin/env bash
# Configures (once) and builds the engine, the Python module and the C++ tests.
# BUILD_TYPE=Release|Debug|Sanitize|TSan (Sanitize: ASan + UBSan C++ tests;
# TSan: ThreadSanitizer C++ tests, run them with scripts/tsan_tests.sh).
# ZARN_JOBS=N caps the parallel compile jobs (default: ninja's choice).
# ZARN_KEEP_SYMBOLS=1 leaves the module unstripped, for perf (0 strips again).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"

venv="${ZARN_VENV:-$root/.venv}"
build_type="${BUILD_TYPE:-Release}"
build_dir="${ZARN_BUILD_DIR:-$root/build/$build_type}"

# ccache hits across clones in different folders.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"

if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE="$build_type" \
    -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
fi
if [ -n "${ZARN_KEEP_SYMBOLS:-}" ]; then
  keep=OFF; [ "$ZARN_KEEP_SYMBOLS" != 0 ] && keep=ON
  cmake -B "$build_dir" -DZARN_KEEP_SYMBOLS="$keep" >/dev/null
fi
cmake --build "$build_dir" ${ZARN_JOBS:+-j "$ZARN_JOBS"} ${ZARN_BUILD_TARGET:+--target $ZARN_BUILD_TARGET}
