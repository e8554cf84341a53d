#!/usr/bin/env bash
# Builds the C++ tests with ThreadSanitizer in their own folder (build/TSan;
# BUILD_TYPE=TSan, at most 3 compile jobs unless ZARN_JOBS asks for fewer)
# and runs them with the suppressions for the prebuilt, uninstrumented
# libraries (tests/tsan.supp). Without arguments it runs the tests where
# threads share tables, locks and logs; arguments go to the test program,
# e.g. --gtest_filter='*' for every test. ZARN_TSAN_NO_BUILD=1 skips the
# build. Exits non-zero when a test fails or ThreadSanitizer reports anything.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${ZARN_BUILD_DIR:-$root/build/TSan}"
jobs="${ZARN_JOBS:-3}"
if [ "$jobs" -gt 3 ]; then jobs=3; fi
if [ -z "${ZARN_TSAN_NO_BUILD:-}" ]; then
  BUILD_TYPE=TSan ZARN_BUILD_DIR="$build_dir" ZARN_JOBS="$jobs" ZARN_BUILD_TARGET=zarn_tests "$root/scripts/build.sh"
fi
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp second_deadlock_stack=1 halt_on_error=1 ${TSAN_OPTIONS:-}"
export ZARN_TEST_TMP="${ZARN_TEST_TMP:-$build_dir/test-tmp}"
mkdir -p "$ZARN_TEST_TMP"
concurrency='*TableConcurrency*:*TableOwnerRegistry*:*TableFileLock*:*TableLocks*:*TableEpoch*:*EpochDeferral*:*TableWalTest*:*LoggedInsert*:*WalRecovery*:*PendingRecovery*:*TableCatalog*:*Injected*Faults*'
if [ "$#" -eq 0 ]; then set -- --gtest_filter="$concurrency"; fi
# The parser's 100,000-deep nesting test overflows the stack with this
# build's larger frames; it is left out unless a filter names the tests.
export GTEST_FILTER="${GTEST_FILTER:--SqlParserEntry.NestingLimit}"
exec "$build_dir/zarn_tests" "$@"
