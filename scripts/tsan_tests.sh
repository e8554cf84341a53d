#!/usr/bin/env bash
# Runs the C++ tests of the ThreadSanitizer build (BUILD_TYPE=TSan) with the
# suppressions for the prebuilt, uninstrumented libraries (tests/tsan.supp).
# Arguments go to the test program, e.g. --gtest_filter='TableConcurrency.*'.
# Exits non-zero when a test fails or ThreadSanitizer reports anything.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${ZARN_BUILD_DIR:-$root/build/TSan}"
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export ZARN_TEST_TMP="${ZARN_TEST_TMP:-$build_dir/test-tmp}"
mkdir -p "$ZARN_TEST_TMP"
# The parser's 100,000-deep nesting test overflows the stack with this
# build's larger frames; it is left out unless a filter names the tests.
export GTEST_FILTER="${GTEST_FILTER:--SqlParserEntry.NestingLimit}"
exec "$build_dir/zarn_tests" "$@"
